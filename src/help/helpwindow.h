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

// The help window: explains the picker in Italian, centred on it. Its controls keep the object
// names of the window's description, which is how tests and assistive tools find them.
class HelpWindow : public QDialog
{
    Q_OBJECT
public:
    HelpWindow(const QWidget &picker, const Services &services);

    // Builds the window anew, shows it modally and returns once it is closed.
    static void showModal(const QWidget &picker, const Services &services);

public Q_SLOTS:
    // The small tick is only a picture of the real one: a click on it says where to click.
    void pointToTheCopyButton();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void moveEvent(QMoveEvent *event) override;

private:
    void createControls();
    void centreOnPicker();
    void centreAgainOnceFramed();

    const QWidget &m_picker;
    const Services &m_services;
    // The outer size that the last centring counted with, in pixels.
    QSize m_centredOuterSize;

    QLabel *m_purposeHeading = nullptr;
    QLabel *m_purposeText = nullptr;
    LineShape *m_upperRule = nullptr;
    QLabel *m_usageHeading = nullptr;
    QLabel *m_usageText = nullptr;
    QLabel *m_tickLead = nullptr;
    PictureBox *m_tickPicture = nullptr;
    QLabel *m_tickFollow = nullptr;
    LineShape *m_lowerRule = nullptr;
    QPushButton *m_closeButton = nullptr;
};
