// SPDX-License-Identifier: MIT
#include "platform/qtplatform.h"

#include <QApplication>
#include <QClipboard>
#include <QMessageBox>
#include <QMimeData>

using namespace Qt::StringLiterals;

RuntimeError::RuntimeError(const QString &message)
    : std::runtime_error(message.toStdString())
    , m_message(message)
{ }

const Services &Services::qt()
{
    static QtClipboard clipboard;
    static QtBeeper beeper;
    static QtMessageBox messageBox;
    static QtErrorReport errorReport;
    static const Services services {&clipboard, &beeper, &messageBox, &errorReport};
    return services;
}

void QtClipboard::clear()
{
    // Not read back: a clipboard manager may refill an empty clipboard at any moment, and the
    // text that follows replaces whatever is there.
    QGuiApplication::clipboard()->clear();
}

void QtClipboard::setText(const QString &text)
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    auto *data = new QMimeData;
    data->setText(text);
    clipboard->setMimeData(data);
    // Another program may hold the clipboard: the copy happened only if the platform now
    // answers with our own data (it does so only while we own the clipboard) and its text.
    if (clipboard->mimeData() != data || clipboard->text() != text)
        throw RuntimeError(u"Impossibile copiare il BBCode negli appunti."_s);
}

void QtBeeper::beep()
{
    QApplication::beep();
}

void QtMessageBox::exclamation(const QString &prompt, const QString &title)
{
    QMessageBox box(QMessageBox::Warning, title, prompt, QMessageBox::Ok,
                    QApplication::activeWindow());
    // A prompt may quote what a user wrote, which is never markup.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

void QtErrorReport::report(const RuntimeError &error)
{
    QMessageBox box(QMessageBox::Critical, u"Velquin - Errore"_s, error.message(), QMessageBox::Ok,
                    QApplication::activeWindow());
    box.exec();
}
