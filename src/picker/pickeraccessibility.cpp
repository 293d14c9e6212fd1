// SPDX-License-Identifier: MIT
#include "picker/pickeraccessibility.h"

#include "catalog/emoticoncatalog.h"
#include "picker/emoticongrid.h"

#include <QAccessibleWidget>

using namespace Qt::StringLiterals;

namespace {

// Where a cell sits in the grid's rows and columns.
int rowOf(int index)
{
    return index / EmoticonCatalog::Columns;
}

int columnOf(int index)
{
    return index % EmoticonCatalog::Columns;
}

// A widget's accessible face that also offers one of Qt's accessibility interfaces.
template<typename Interface, QAccessible::InterfaceType Type>
class AccessibleWith : public QAccessibleWidget, public Interface
{
public:
    AccessibleWith(QWidget *widget, QAccessible::Role role)
        : QAccessibleWidget(widget, role)
    { }

    void *interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == Type)
            return static_cast<Interface *>(this);
        return QAccessibleWidget::interface_cast(type);
    }
};

class CellAccessible
    : public AccessibleWith<QAccessibleTableCellInterface, QAccessible::TableCellInterface>
{
public:
    explicit CellAccessible(EmoticonCell *cell)
        : AccessibleWith(cell, QAccessible::Cell)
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

    // The caption is the name; Qt would describe the cell by its tooltip, the caption again.
    QString text(QAccessible::Text t) const override
    {
        return t == QAccessible::Description ? QString() : QAccessibleWidget::text(t);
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

    bool isSelected() const override { return grid()->cell(grid()->selectedIndex()) == widget(); }
    QList<QAccessibleInterface *> columnHeaderCells() const override { return {}; }
    QList<QAccessibleInterface *> rowHeaderCells() const override { return {}; }
    int columnIndex() const override { return columnOf(index()); }
    int rowIndex() const override { return rowOf(index()); }
    int columnExtent() const override { return 1; }
    int rowExtent() const override { return 1; }
    QAccessibleInterface *table() const override { return parent(); }

private:
    EmoticonGrid *grid() const { return static_cast<EmoticonGrid *>(widget()->parentWidget()); }
    int index() const { return static_cast<EmoticonCell *>(widget())->index(); }
};

// Six rows of ten cells, the last row partly empty. Nothing but a single cell is ever selected,
// and only by choosing it.
class GridAccessible : public AccessibleWith<QAccessibleTableInterface, QAccessible::TableInterface>
{
public:
    explicit GridAccessible(EmoticonGrid *grid)
        : AccessibleWith(grid, QAccessible::Table)
    { }

    QAccessibleInterface *focusChild() const override
    {
        return grid()->hasFocus() ? selectedCell() : nullptr;
    }

    QAccessibleInterface *caption() const override { return nullptr; }
    QAccessibleInterface *summary() const override { return nullptr; }
    QAccessibleInterface *cellAt(int row, int column) const override
    {
        if (column < 0 || column >= columnCount() || row < 0 || row >= rowCount())
            return nullptr;
        EmoticonCell *cell = grid()->cell(row * EmoticonCatalog::Columns + column);
        return cell ? QAccessible::queryAccessibleInterface(cell) : nullptr;
    }
    int selectedCellCount() const override { return selectedCell() ? 1 : 0; }
    QList<QAccessibleInterface *> selectedCells() const override
    {
        QAccessibleInterface *selected = selectedCell();
        return selected ? QList {selected} : QList<QAccessibleInterface *> {};
    }
    QString columnDescription(int) const override { return {}; }
    QString rowDescription(int) const override { return {}; }
    int selectedColumnCount() const override { return 0; }
    int selectedRowCount() const override { return 0; }
    int columnCount() const override { return EmoticonCatalog::Columns; }
    int rowCount() const override { return rowOf(EmoticonCatalog::Count - 1) + 1; }
    QList<int> selectedColumns() const override { return {}; }
    QList<int> selectedRows() const override { return {}; }
    bool isColumnSelected(int) const override { return false; }
    bool isRowSelected(int) const override { return false; }
    bool selectRow(int) override { return false; }
    bool selectColumn(int) override { return false; }
    bool unselectRow(int) override { return false; }
    bool unselectColumn(int) override { return false; }
    void modelChange(QAccessibleTableModelChangeEvent *) override { }

private:
    EmoticonGrid *grid() const { return static_cast<EmoticonGrid *>(widget()); }
    QAccessibleInterface *selectedCell() const
    {
        EmoticonCell *cell = grid()->cell(grid()->selectedIndex());
        return cell ? QAccessible::queryAccessibleInterface(cell) : nullptr;
    }
};

QAccessibleInterface *pickerAccessible(const QString &className, QObject *object)
{
    if (className == u"PickerWindow"_s)
        return new QAccessibleWidget(static_cast<QWidget *>(object), QAccessible::Window);
    if (className == u"EmoticonGrid"_s)
        return new GridAccessible(static_cast<EmoticonGrid *>(object));
    if (className == u"EmoticonCell"_s)
        return new CellAccessible(static_cast<EmoticonCell *>(object));
    // The preview pane shows a picture, or a short message in its place.
    if (className == u"Preview"_s)
        return new QAccessibleWidget(static_cast<QWidget *>(object), QAccessible::Graphic);
    return nullptr;
}

} // namespace

void installPickerAccessibility()
{
    [[maybe_unused]] static const bool installed = [] {
        QAccessible::installFactory(pickerAccessible);
        return true;
    }();
}
