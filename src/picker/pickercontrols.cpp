// SPDX-License-Identifier: MIT
#include "pickercontrols.h"

#include "emoticoncatalog.h"
#include "frmvelquin.h"
#include "webpreview.h"

#include <QAccessibleWidget>
#include <QApplication>
#include <QDrag>
#include <QKeyEvent>
#include <QListWidget>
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

class CellAccessible : public QAccessibleWidget
{
public:
    explicit CellAccessible(EmoticonCell *cell)
        : QAccessibleWidget(cell, QAccessible::ListItem)
    { }

    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.focusable = true;
        state.selectable = true;
        state.selected = isSelected();
        state.focused = state.selected && grid()->hasFocus();
        return state;
    }

    QStringList actionNames() const override { return {pressAction(), setFocusAction()}; }

    void doAction(const QString &actionName) override
    {
        // Focusing a cell selects it, as the arrow keys do.
        if (actionName == setFocusAction())
            grid()->setFocus(Qt::OtherFocusReason);
        if (actionName == pressAction() || actionName == setFocusAction())
            static_cast<EmoticonCell *>(widget())->animateClick();
    }

private:
    EmoticonGrid *grid() const { return static_cast<EmoticonGrid *>(widget()->parentWidget()); }
    bool isSelected() const { return grid()->cell(grid()->selected()) == widget(); }
};

class GridAccessible : public QAccessibleWidget
{
public:
    explicit GridAccessible(EmoticonGrid *grid)
        : QAccessibleWidget(grid, QAccessible::List)
    { }

    QAccessibleInterface *focusChild() const override
    {
        const auto *grid = static_cast<EmoticonGrid *>(widget());
        EmoticonCell *selected = grid->cell(grid->selected());
        return grid->hasFocus() && selected ? QAccessible::queryAccessibleInterface(selected)
                                            : nullptr;
    }
};

// The window without its hidden list of file names, which only the program reads.
class PickerAccessible : public QAccessibleWidget
{
public:
    explicit PickerAccessible(frmVelquin *picker)
        : QAccessibleWidget(picker, QAccessible::Window)
    { }

    int childCount() const override { return int(shown().size()); }
    QAccessibleInterface *child(int index) const override
    {
        const QWidgetList children = shown();
        if (index < 0 || index >= children.size())
            return nullptr;
        return QAccessible::queryAccessibleInterface(children.at(index));
    }
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        return child ? int(shown().indexOf(child->object())) : -1;
    }

private:
    QWidgetList shown() const
    {
        const auto *picker = static_cast<frmVelquin *>(widget());
        QWidgetList children;
        for (QObject *object : picker->children()) {
            auto *child = qobject_cast<QWidget *>(object);
            if (child && !child->isWindow() && child != picker->lstEmo)
                children.append(child);
        }
        return children;
    }
};

QAccessibleInterface *pickerAccessible(const QString &className, QObject *object)
{
    if (className == u"frmVelquin"_s)
        return new PickerAccessible(static_cast<frmVelquin *>(object));
    if (className == u"EmoticonGrid"_s)
        return new GridAccessible(static_cast<EmoticonGrid *>(object));
    if (className == u"EmoticonCell"_s)
        return new CellAccessible(static_cast<EmoticonCell *>(object));
    // The preview pane shows a picture, or a short message in its place.
    if (className == u"WebPreview"_s)
        return new QAccessibleWidget(static_cast<QWidget *>(object), QAccessible::Graphic);
    if (className == u"NoticePanel"_s)
        return new QAccessibleWidget(static_cast<NoticePanel *>(object), QAccessible::Notification);
    return nullptr;
}

} // namespace

QMimeData *EmoticonCell::dragData() const
{
    auto *data = new QMimeData;
    data->setText(m_tag);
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

EmoticonGrid::EmoticonGrid(QWidget *parent)
    : QWidget(parent)
    , m_typedReset(new QTimer(this))
{
    // The keyboard reaches it by Tab; a click on a cell leaves the focus where it is.
    setFocusPolicy(Qt::TabFocus);
    m_typedReset->setObjectName(u"typeAheadReset"_s);
    m_typedReset->setSingleShot(true);
    m_typedReset->setInterval(1000);
    connect(m_typedReset, &QTimer::timeout, this, [this] { m_typed.clear(); });
}

EmoticonCell *EmoticonGrid::cell(qint16 index) const
{
    return findChild<EmoticonCell *>(u"imgEmo(%1)"_s.arg(index), Qt::FindDirectChildrenOnly);
}

void EmoticonGrid::setSelected(qint16 index)
{
    const qint16 previous = m_selected;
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
    // A screen reader follows the selected cell, not the grid as a whole.
    if (m_selected >= 0)
        notify(cell(m_selected), QAccessible::Focus);
}

qint16 EmoticonGrid::cellForKey(const QKeyEvent &event)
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
        next = current < 0 ? 0 : current - Columns;
        break;
    case Qt::Key_Down:
        next = current < 0 ? 0 : current + Columns;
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
    return next < 0 || next > last || next == current ? -1 : qint16(next);
}

qint16 EmoticonGrid::cellForTyping(const QString &text)
{
    if (text.isEmpty() || !text.at(0).isPrint() || text.at(0).isSpace())
        return -1;
    m_typed = m_typedReset->isActive() ? m_typed + text : text;
    m_typedReset->start();

    const auto find = [this](const QString &typed, int from) -> qint16 {
        const QString wanted = folded(typed);
        for (int step = 0; step < EmoticonCatalog::Count; ++step) {
            const auto index = qint16((std::max(from, 0) + step) % EmoticonCatalog::Count);
            if (folded(EmoticonCatalog::caption(index)).startsWith(wanted))
                return index;
        }
        return -1;
    };
    // A new search looks past the selection; typing on may stay on it.
    const bool newSearch = m_typed == text;
    const qint16 found = find(m_typed, newSearch ? m_selected + 1 : m_selected);
    if (found >= 0 || newSearch)
        return found;
    // The same letter again and again steps through the captions that start with it.
    if (m_typed.count(m_typed.front()) == m_typed.size())
        return find(text, m_selected + 1);
    return -1;
}

void NoticePanel::setVisible(bool visible)
{
    const bool again = visible && isVisible();
    QFrame::setVisible(visible);
    // Showing it sends its own event; a repeated copy keeps it shown, so it is sent here.
    if (again)
        notify(this, QAccessible::ObjectShow);
}

void installPickerAccessibility()
{
    [[maybe_unused]] static const bool installed = [] {
        QAccessible::installFactory(pickerAccessible);
        return true;
    }();
}
