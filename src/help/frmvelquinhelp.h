// SPDX-License-Identifier: MIT
#pragma once

#include "services.h"

#include <QDialog>

// The help window: explains the picker in Italian, centred on it.
class frmVelquinHelp : public QDialog
{
    Q_OBJECT
public:
    frmVelquinHelp(const QWidget &picker, const Services &services);

    // Builds the window anew, shows it modally and returns once it is closed.
    static void showModal(const QWidget &picker, const Services &services);

private:
    const QWidget &m_picker;
    const Services &m_services;
};
