// SPDX-License-Identifier: MIT
#pragma once

// The picker window's own controls beside the runtime's: the emoticon grid and its cells, the
// copy notice, and how assistive tools see them.
#include "controls.h"

#include <QFrame>

class QKeyEvent;
class QTimer;

// One emoticon of the grid: a picture that assistive tools see as a list item.
class EmoticonCell : public PictureBox
{
    Q_OBJECT
public:
    using PictureBox::PictureBox;
};

// The emoticon cells as one control: it takes the keyboard focus by Tab, finds the cell that a
// key leads to, and tells assistive tools which cell is selected. The mouse goes straight to the
// cells, as before.
class EmoticonGrid : public QWidget
{
    Q_OBJECT
public:
    static constexpr int Columns = 10;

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

// The copy notice; assistive tools hear it each time it is shown, even when shown again.
class NoticePanel : public QFrame
{
    Q_OBJECT
public:
    using QFrame::QFrame;
    void setVisible(bool visible) override;
};

// Lets assistive tools see the picker window as a frame, the grid as a list of its cells, the
// preview pane as a picture and the notice as a notification, and keeps the hidden list of file
// names out of their sight.
void installPickerAccessibility();
