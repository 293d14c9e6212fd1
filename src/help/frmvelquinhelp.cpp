// SPDX-License-Identifier: MIT
#include "frmvelquinhelp.h"

using namespace Qt::StringLiterals;

frmVelquinHelp::frmVelquinHelp(const QWidget &picker, const Services &services)
    : m_picker(picker)
    , m_services(services)
{
    setObjectName(u"frmVelquinHelp"_s);
    setWindowTitle(u"Velquin - Come Funziona ?"_s);
}

void frmVelquinHelp::showModal(const QWidget &picker, const Services &services)
{
    frmVelquinHelp help(picker, services);
    help.exec();
}
