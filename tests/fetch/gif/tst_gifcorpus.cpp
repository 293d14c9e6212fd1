// SPDX-License-Identifier: MIT
// Real GIFs that nobody here made, from Debian's packages, against decoders as tolerant as
// browsers: each one they read is shown, its first frame as they show it, unless it breaks one
// of the preview's limits.
#include "gifdecode.h"
#include "previewpane.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;
using GifDecode::Error;

Q_DECLARE_METATYPE(GifDecode::Error)

namespace {

QStringList run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0)
        qFatal("%s failed: %s", qPrintable(program), process.readAllStandardError().constData());
    return QString::fromUtf8(process.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
}

} // namespace

class TestGifCorpus : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void shownAsTolerantDecodersShowIt_data();
    void shownAsTolerantDecodersShowIt();
    void cleanupTestCase();

private:
    QTemporaryDir m_references;
    QStringList m_files;
    // Whether Pillow, or gifsicle, reads each file whole.
    QList<bool> m_pillowReads;
    QList<bool> m_gifsicleReads;
    int m_shown = 0;
    QStringList m_refusedPastALimit;
};

void TestGifCorpus::initTestCase()
{
    m_files = run(u"bash"_s, {QStringLiteral(GIF_CORPUS_DIR "/gif-files.sh")});
    if (m_files.isEmpty())
        QSKIP("no corpus: its packages are not installed (scripts/deps.sh test)");
    QVERIFY(m_references.isValid());
    const QStringList verdicts
        = run(u"/usr/bin/python3"_s,
              QStringList {QStringLiteral(GIF_CORPUS_DIR "/first_frames.py"), m_references.path()}
                  + m_files);
    QCOMPARE(verdicts.size(), m_files.size());
    for (const QString &line : verdicts) {
        const QStringList fields = line.split(u'\t');
        m_pillowReads.append(fields.value(1) == u"1"_s);
        m_gifsicleReads.append(fields.value(2) == u"1"_s);
    }
}

void TestGifCorpus::shownAsTolerantDecodersShowIt_data()
{
    QTest::addColumn<int>("number");
    for (int i = 0; i < m_files.size(); ++i)
        QTest::newRow(qPrintable(m_files.at(i))) << i;
}

void TestGifCorpus::shownAsTolerantDecodersShowIt()
{
    QFETCH(int, number);
    QFile file(m_files.at(number));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray gif = file.readAll();
    const bool readByOthers = m_pillowReads.at(number) || m_gifsicleReads.at(number);

    // A pane as large as the largest canvas: the frames come at their own size.
    const GifDecode::Animation animation
        = GifDecode::decode(gif, QSize(GifDecode::MaxCanvasSide, GifDecode::MaxCanvasSide), 1.0);
    // A body past the download's cap never reaches the decoding.
    if (gif.size() > PreviewPane::MaxBodyBytes || animation.error == Error::TooLarge
        || animation.error == Error::TooLong) {
        m_refusedPastALimit.append(u"%1 (%2 bytes, error %3)"_s.arg(m_files.at(number))
                                       .arg(gif.size())
                                       .arg(int(animation.error)));
        return;
    }
    if (animation.error != Error::None) {
        QVERIFY2(!readByOthers, "refused, though a tolerant decoder reads it");
        return;
    }
    ++m_shown;
    QCOMPARE(animation.frameCount(), animation.delaysMs.size());
    if (!m_pillowReads.at(number))
        return;

    // Pillow paints what no frame covers with the background colour, browsers and the pane
    // leave it clear: the pixels both paint are compared.
    const QImage ours = animation.frame(0).convertToFormat(QImage::Format_ARGB32);
    const QImage theirs = QImage(m_references.filePath(u"%1.png"_s.arg(number)))
                              .convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(ours.size(), theirs.size());
    int painted = 0;
    for (int y = 0; y < ours.height(); ++y) {
        for (int x = 0; x < ours.width(); ++x) {
            const QRgb a = ours.pixel(x, y);
            const QRgb b = theirs.pixel(x, y);
            if (qAlpha(a) == 0 || qAlpha(b) == 0)
                continue;
            ++painted;
            if (a != b)
                QFAIL(qPrintable(
                    u"pixel %1,%2 is %3, not %4"_s.arg(x).arg(y).arg(a, 8, 16).arg(b, 8, 16)));
        }
    }
    QVERIFY(painted > 0);
}

void TestGifCorpus::cleanupTestCase()
{
    qInfo("%lld GIFs: %d shown, %lld refused past a limit", qint64(m_files.size()), m_shown,
          qint64(m_refusedPastALimit.size()));
    for (const QString &refused : std::as_const(m_refusedPastALimit))
        qInfo("refused past a limit: %s", qPrintable(refused));
}

QTEST_MAIN(TestGifCorpus)
#include "tst_gifcorpus.moc"
