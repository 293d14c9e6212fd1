// SPDX-License-Identifier: MIT
#include "widgets/noticepanel.h"

#include <QAccessibleWidget>

using namespace Qt::StringLiterals;

namespace {

QAccessibleInterface *noticePanelAccessible(const QString &className, QObject *object)
{
    if (className == u"NoticePanel"_s)
        return new QAccessibleWidget(static_cast<NoticePanel *>(object), QAccessible::Notification);
    return nullptr;
}

} // namespace

NoticePanel::NoticePanel(QWidget *parent)
    : QFrame(parent)
{
    // Qt asks the factory only once an assistive tool listens, so this costs nothing before.
    [[maybe_unused]] static const bool installed = [] {
        QAccessible::installFactory(noticePanelAccessible);
        return true;
    }();
}

void NoticePanel::setVisible(bool visible)
{
    const bool again = visible && isVisible();
    QFrame::setVisible(visible);
    // Showing it sends its own event; shown again, it stays shown, so the event is sent here.
    if (again) {
        QAccessibleEvent event(this, QAccessible::ObjectShow);
        QAccessible::updateAccessibility(&event);
    }
}
