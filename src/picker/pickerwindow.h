// SPDX-License-Identifier: MIT
#pragma once

#include "catalog/emoticoncatalog.h"
#include "picker/emoticonentry.h"
#include "platform/services.h"
#include "preview/preview.h"

#include <QWidget>

class EmoticonGrid;
class PictureBox;
class ShapeBox;
class QFrame;
class QLabel;
class QTimer;

// The picker window: the emoticon grid, the preview, the copy button and its notice. Its
// controls keep the object names of the window's description, which is how tests and
// assistive tools find them.
class PickerWindow : public QWidget
{
    Q_OBJECT
public:
    // The GIFs are previewed, in the pane makePreview makes, from the folder at gifFolderUrl,
    // and the tags point into it.
    PickerWindow(const Services &services, const PreviewFactory &makePreview,
                 const QString &gifFolderUrl = EmoticonCatalog::defaultGifFolderUrl(),
                 QWidget *parent = nullptr);

    // The emoticon selected last, which the copy button copies; empty before any selection.
    const EmoticonEntry &chosen() const { return m_chosen; }

public Q_SLOTS:
    // Selects the emoticon at index: the marker, the caption, the preview, the copy button.
    void select(int index);
    // Puts the chosen emoticon's tag on the clipboard and shows the notice for three seconds.
    void copyTag();
    void hideNotice();
    void showHelp();

protected:
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    // The services and the folder the window was made with.
    const Services &m_services;
    const QString m_gifFolderUrl;

    void createGrid();
    void createPreview(const PreviewFactory &makePreview);
    void createButtons();
    void createNotice();
    void showCopyButtonPressed();
    void showCopyButtonReleased();

    // The cells sit in one grid control, which the keyboard and assistive tools move through.
    EmoticonGrid *m_grid = nullptr;
    ShapeBox *m_marker = nullptr;
    QLabel *m_previewHeading = nullptr;
    Preview *m_preview = nullptr;
    QLabel *m_caption = nullptr;
    PictureBox *m_copyButton = nullptr;
    PictureBox *m_helpButton = nullptr;
    QFrame *m_copiedNotice = nullptr;
    PictureBox *m_noticePicture = nullptr;
    QLabel *m_noticeText = nullptr;
    QTimer *m_noticeTimer = nullptr;

    EmoticonEntry m_chosen;
};
