// SPDX-License-Identifier: MIT
#pragma once

// The picker's emoticon grid: the control the keyboard moves through, and its cells.
#include "catalog/emoticoncatalog.h"
#include "picker/emoticonentry.h"
#include "widgets/picturebox.h"

#include <QWidget>
#include <array>
#include <optional>

class QKeyEvent;
class QMimeData;
class QTimer;

// One emoticon of the grid: a picture that assistive tools see as a table cell. Dragged with
// the left button, it carries its tag as plain text into another program; a press and release
// that stay within the drag distance remain a click.
class EmoticonCell : public PictureBox
{
    Q_OBJECT
public:
    EmoticonCell(int index, const EmoticonEntry &entry, QWidget *grid)
        : PictureBox(grid)
        , m_index(index)
        , m_entry(entry)
    { }

    // Its place in the catalog and in the grid.
    int index() const { return m_index; }

    // Its GIF's address and the tag that copying this emoticon puts on the clipboard.
    const EmoticonEntry &entry() const { return m_entry; }
    // What a drag from the cell carries: the tag as plain text only, so that a browser inserts
    // the text instead of opening the address.
    QMimeData *dragData() const;

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    const int m_index;
    const EmoticonEntry m_entry;
    // Where the left button went down, while a drag may still start from there.
    std::optional<QPoint> m_pressedAt;
    bool m_dragged = false;
};

// The emoticon cells as one control: it makes a cell of each catalog entry, takes the keyboard
// focus by Tab, finds the cell that a key leads to, and tells assistive tools which cell is
// selected, as a table of its rows and columns. The mouse goes straight to the cells.
class EmoticonGrid : public QWidget
{
    Q_OBJECT
public:
    // The cells' tags point into the folder at gifFolderUrl.
    explicit EmoticonGrid(const QString &gifFolderUrl, QWidget *parent = nullptr);

    // The selected cell's index, or -1 before the first selection.
    int selectedIndex() const { return m_selected; }
    void setSelectedIndex(int index);
    // Null for an index off the grid.
    EmoticonCell *cell(int index) const;

    // The cell that a key leads to from the selection: arrows, Home, End, or the start of a
    // caption typed. -1 when the key is none of these or leads nowhere new.
    int cellForKey(const QKeyEvent &event);

Q_SIGNALS:
    // A cell was clicked, by the mouse, the keyboard or an assistive tool.
    void selected(int index);

protected:
    void focusInEvent(QFocusEvent *event) override;

private:
    int cellForTyping(const QString &text);

    std::array<EmoticonCell *, EmoticonCatalog::Count> m_cells {};
    int m_selected = -1;
    QString m_typed;
    QTimer *m_typedReset = nullptr;
};
