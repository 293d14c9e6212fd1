// SPDX-License-Identifier: MIT
#pragma once

// The picker's emoticon grid: the control the keyboard moves through, and its cells.
#include "widgets/picturebox.h"

#include <QWidget>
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
    EmoticonCell(qint16 index, QWidget *grid)
        : PictureBox(grid)
        , m_index(index)
    { }

    // Its place in the catalog and in the grid.
    qint16 index() const { return m_index; }

    // The tag that copying this emoticon puts on the clipboard.
    void setTag(const QString &tag) { m_tag = tag; }
    // What a drag from the cell carries: the tag as plain text only, so that a browser inserts
    // the text instead of opening the address.
    QMimeData *dragData() const;

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    const qint16 m_index;
    QString m_tag;
    // Where the left button went down, while a drag may still start from there.
    std::optional<QPoint> m_pressedAt;
    bool m_dragged = false;
};

// The emoticon cells as one control: it takes the keyboard focus by Tab, finds the cell that a
// key leads to, and tells assistive tools which cell is selected, as a table of its rows and
// columns. The mouse goes straight to the cells.
class EmoticonGrid : public QWidget
{
    Q_OBJECT
public:
    explicit EmoticonGrid(QWidget *parent = nullptr);

    // The selected cell's index, or -1 before the first selection.
    qint16 selected() const { return m_selected; }
    void setSelected(qint16 index);
    // Null for an index off the grid.
    EmoticonCell *cell(qint16 index) const;

    // The cell that a key leads to from the selection: arrows, Home, End, or the start of a
    // caption typed. -1 when the key is none of these or leads nowhere new.
    qint16 cellForKey(const QKeyEvent &event);

protected:
    void focusInEvent(QFocusEvent *event) override;

private:
    qint16 cellForTyping(const QString &text);

    qint16 m_selected = -1;
    QString m_typed;
    QTimer *m_typedReset = nullptr;
};
