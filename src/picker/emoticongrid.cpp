// SPDX-License-Identifier: MIT
#include "picker/emoticongrid.h"

#include "catalog/emoticoncatalog.h"
#include "picker/bakedpictures.h"
#include "widgets/formhelpers.h"

#include <QAccessible>
#include <QApplication>
#include <QDrag>
#include <QKeyEvent>
#include <QMimeData>
#include <QTimer>
#include <utility>

using namespace Qt::StringLiterals;

namespace {

// What a typed search compares: no accents, no case.
QString folded(const QString &text)
{
    QString plain;
    for (const QChar c : text.normalized(QString::NormalizationForm_D)) {
        if (c.category() != QChar::Mark_NonSpacing)
            plain.append(c);
    }
    return plain.toCaseFolded();
}

void notify(QObject *object, QAccessible::Event type)
{
    QAccessibleEvent event(object, type);
    QAccessible::updateAccessibility(&event);
}

} // namespace

QMimeData *EmoticonCell::dragData() const
{
    auto *data = new QMimeData;
    data->setText(m_entry.tag);
    return data;
}

void EmoticonCell::mousePressEvent(QMouseEvent *event)
{
    m_dragged = false;
    m_pressedAt.reset();
    if (event->button() == Qt::LeftButton)
        m_pressedAt = event->position().toPoint();
    PictureBox::mousePressEvent(event);
}

void EmoticonCell::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_pressedAt || !(event->buttons() & Qt::LeftButton)
        || (event->position().toPoint() - *m_pressedAt).manhattanLength()
            < QApplication::startDragDistance()) {
        PictureBox::mouseMoveEvent(event);
        return;
    }
    // A drag selects nothing, and leaves the notice and the clipboard alone.
    m_dragged = true;
    auto *drag = new QDrag(this);
    drag->setMimeData(dragData());
    drag->setPixmap(grab());
    drag->setHotSpot(*m_pressedAt);
    m_pressedAt.reset();
    // Qt deletes the drag once the target has taken the text, which may be after the drop.
    drag->exec(Qt::CopyAction);
}

void EmoticonCell::mouseReleaseEvent(QMouseEvent *event)
{
    m_pressedAt.reset();
    // The drop ends a drag, not a click.
    if (std::exchange(m_dragged, false))
        return;
    PictureBox::mouseReleaseEvent(event);
}

EmoticonGrid::EmoticonGrid(const QString &gifFolderUrl, QWidget *parent)
    : QWidget(parent)
    , m_typedReset(new QTimer(this))
{
    // The keyboard reaches it by Tab; a click on a cell leaves the focus where it is.
    setFocusPolicy(Qt::TabFocus);
    setAccessibleName(u"Emoticon"_s);
    setAccessibleDescription(u"Frecce per scegliere, lettere per cercare, Invio per copiare, F1 "
                             u"per l'aiuto"_s);
    m_typedReset->setObjectName(u"typeAheadReset"_s);
    m_typedReset->setSingleShot(true);
    m_typedReset->setInterval(1000);
    connect(m_typedReset, &QTimer::timeout, this, [this] { m_typed.clear(); });

    for (int i = 0; i < EmoticonCatalog::Count; ++i) {
        auto *cell = new EmoticonCell(i, EmoticonEntry::at(i, gifFolderUrl), this);
        const QRect cellRect = EmoticonCatalog::cellRect(i);
        place(cell, u"imgEmo(%1)"_s.arg(i), cellRect.x(), cellRect.y(), cellRect.width(),
              cellRect.height());
        cell->setPicture(EmoticonCatalog::picturePath(i), BakedPictures::cellStills(i));
        cell->setAnimation(PictureBox::Animation::OnHover);
        cell->setToolTip(EmoticonCatalog::caption(i));
        cell->setAccessibleName(EmoticonCatalog::caption(i));
        connect(cell, &PictureBox::clicked, this, [this, i] { Q_EMIT selected(i); });
        m_cells.at(static_cast<std::size_t>(i)) = cell;
    }
}

EmoticonCell *EmoticonGrid::cell(int index) const
{
    return EmoticonCatalog::isValidIndex(index) ? m_cells.at(static_cast<std::size_t>(index))
                                                : nullptr;
}

void EmoticonGrid::setSelectedIndex(int index)
{
    const int previous = m_selected;
    m_selected = index;
    if (previous >= 0 && previous != index)
        notify(cell(previous), QAccessible::SelectionRemove);
    notify(cell(index), QAccessible::Selection);
    if (hasFocus())
        notify(cell(index), QAccessible::Focus);
}

void EmoticonGrid::focusInEvent(QFocusEvent *event)
{
    QWidget::focusInEvent(event);
    // A screen reader follows the selected cell, as in a table with a current item. Qt tells of
    // the grid's own focus only after this event, and the last focus told is the one spoken, so
    // the cell's comes once that is done.
    if (m_selected >= 0 && QAccessible::isActive()) {
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (hasFocus() && m_selected >= 0)
                    notify(cell(m_selected), QAccessible::Focus);
            },
            Qt::QueuedConnection);
    }
}

int EmoticonGrid::cellForKey(const QKeyEvent &event)
{
    const Qt::KeyboardModifiers modifiers = event.modifiers() & ~Qt::KeypadModifier;
    if (modifiers & ~Qt::ShiftModifier)
        return -1;
    const int last = EmoticonCatalog::Count - 1;
    const int current = m_selected;
    int next = -1;
    switch (event.key()) {
    case Qt::Key_Left:
        next = std::max(current - 1, 0);
        break;
    case Qt::Key_Right:
        next = std::min(current + 1, last);
        break;
    case Qt::Key_Up:
        next = current < 0 ? 0 : current - EmoticonCatalog::Columns;
        break;
    case Qt::Key_Down:
        next = current < 0 ? 0 : current + EmoticonCatalog::Columns;
        break;
    case Qt::Key_Home:
        next = 0;
        break;
    case Qt::Key_End:
        next = last;
        break;
    default:
        next = cellForTyping(event.text());
        break;
    }
    // A move off the grid, or onto the selected cell, leads nowhere new.
    return next < 0 || next > last || next == current ? -1 : next;
}

int EmoticonGrid::cellForTyping(const QString &text)
{
    if (text.isEmpty() || !text.at(0).isPrint() || text.at(0).isSpace())
        return -1;
    m_typed = m_typedReset->isActive() ? m_typed + text : text;
    m_typedReset->start();

    const auto find = [](const QString &typed, int from) -> int {
        const QString wanted = folded(typed);
        for (int step = 0; step < EmoticonCatalog::Count; ++step) {
            const int index = (std::max(from, 0) + step) % EmoticonCatalog::Count;
            if (folded(EmoticonCatalog::caption(index)).startsWith(wanted))
                return index;
        }
        return -1;
    };
    // A new search looks past the selection; typing on may stay on it.
    const bool newSearch = m_typed == text;
    const int found = find(m_typed, newSearch ? m_selected + 1 : m_selected);
    if (found >= 0 || newSearch)
        return found;
    // The same letter again and again steps through the captions that start with it.
    if (m_typed.count(m_typed.front()) == m_typed.size())
        return find(text, m_selected + 1);
    return -1;
}
