// SPDX-License-Identifier: MIT
#pragma once

#include "platform/services.h"
#include "widgets/twips.h"

#include <QDialog>
#include <QSize>

class LineShape;
class PictureBox;
class QLabel;
class QPushButton;

// Where a window goes to sit centred on another one: its outer Left and Top in twips.
struct CentredPosition
{
    float left = 0;
    float top = 0;
};

// Centres a window of outer size width × height (twips) on the outer geometry of `on`.
// Halves are taken in double precision and the results rounded to single precision, so odd
// sizes keep their half twips.
constexpr CentredPosition centredOn(const Twips::WindowGeometry &on, float width, float height)
{
    const auto left = static_cast<float>(double(on.width) / 2.0 - double(width) / 2.0 + on.left);
    const auto top = static_cast<float>(double(on.height) / 2.0 - double(height) / 2.0 + on.top);
    return {left, top};
}

// The help window: explains the picker in Italian, centred on it.
// Controls are public, as in a form description, so tests can drive them.
class frmVelquinHelp : public QDialog
{
    Q_OBJECT
public:
    frmVelquinHelp(const QWidget &picker, const Services &services);

    // Builds the window anew, shows it modally and returns once it is closed.
    static void showModal(const QWidget &picker, const Services &services);

    QLabel *Label1 = nullptr;
    QLabel *Label2 = nullptr;
    LineShape *Line1 = nullptr;
    QLabel *Label3 = nullptr;
    QLabel *Label4 = nullptr;
    QLabel *Label5 = nullptr;
    PictureBox *Image1 = nullptr;
    QLabel *Label6 = nullptr;
    LineShape *Line2 = nullptr;
    QPushButton *cmdExit = nullptr;

public Q_SLOTS:
    void Form_Load();
    void Image1_Click();
    void cmdExit_Click();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void moveEvent(QMoveEvent *event) override;

private:
    void createControls();
    void centreAgainOnceFramed();

    const QWidget &m_picker;
    const Services &m_services;
    // The outer size that the last centring counted with, in pixels.
    QSize m_centredOuterSize;
};
