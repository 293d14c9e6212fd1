// SPDX-License-Identifier: MIT
#pragma once

#include "catalog/emoticoncatalog.h"
#include "platform/services.h"

#include <QWidget>
#include <array>

class EmoticonGrid;
class PictureBox;
class ShapeBox;
class Preview;
class QFrame;
class QLabel;
class QListWidget;
class QTimer;

// The picker window: the emoticon grid, the preview, the copy button and its notice.
// Controls and strings are public, as in a form description, so tests can drive them.
class frmVelquin : public QWidget
{
    Q_OBJECT
public:
    // The GIFs are previewed from, and the tags point into, the folder at gifFolderUrl.
    explicit frmVelquin(const Services &services,
                        const QString &gifFolderUrl = EmoticonCatalog::defaultGifFolderUrl(),
                        QWidget *parent = nullptr);

    // The cells sit in one grid control, which the keyboard and assistive tools move through.
    EmoticonGrid *grid = nullptr;
    std::array<PictureBox *, EmoticonCatalog::Count> imgEmo {};
    ShapeBox *shaSel = nullptr;
    QLabel *Label1 = nullptr;
    Preview *WB = nullptr;
    QLabel *lblTip = nullptr;
    PictureBox *imgOk = nullptr;
    PictureBox *imgHelp = nullptr;
    QFrame *fraDone = nullptr;
    PictureBox *imgDone = nullptr;
    QLabel *Label2 = nullptr;
    QListWidget *lstEmo = nullptr;
    QTimer *tmrAdvOff = nullptr;

    // Address of the GIF selected last, and the tag put on the clipboard last.
    QString strGifUrl;
    QString strBBCode;

public Q_SLOTS:
    void imgEmo_Click(qint16 index);
    void imgOk_MouseDown(Qt::MouseButton button, Qt::KeyboardModifiers shift, QPointF position);
    void imgOk_MouseUp(Qt::MouseButton button, Qt::KeyboardModifiers shift, QPointF position);
    void imgOk_Click();
    void tmrAdvOff_Timer();
    void imgHelp_Click();

protected:
    void changeEvent(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void createGrid();
    void createPreview();
    void createButtons();
    void createNotice();

    const Services &m_services;
    const QString m_gifFolderUrl;
};
