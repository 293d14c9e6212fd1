// SPDX-License-Identifier: MIT
// Real GIFs that nobody here made, from Debian's packages, against decoders as tolerant as
// browsers: each one they read is shown, its first frame as they show it, unless it breaks one
// of the preview's limits; and a few animations frame by frame.
#include "fetch/process/gif/gifstream.h"
#include "preview/previewpane.h"
#include "support/gifdecoding.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;
using Gif::Error;
using GifDecoding::Decoded;

Q_DECLARE_METATYPE(Gif::Error)

namespace {

// Animations whose frames are cleared (disposal 2), restored (3) or left, each giving its own
// disposal and a transparent index: Pillow puts those together as browsers do, transparency
// included. One plays three times, one once, the others forever.
const QStringList Animations = {
    u"/usr/share/pixmaps/pidgin/emotes/QIP-pidgin/aa.gif"_s, // cleared, 20 frames
    u"/usr/share/pixmaps/pidgin/emotes/QIP-pidgin/ad.gif"_s, // left and cleared, at offsets
    u"/usr/share/pixmaps/pidgin/emotes/QIP-pidgin/af.gif"_s, // restored, 23 frames
    u"/usr/share/pixmaps/pidgin/emotes/QIP-pidgin/ai.gif"_s, // restored
    u"/usr/share/pixmaps/pidgin/emotes/nis/yahoo_whistling.gif"_s,
    u"/usr/share/pixmaps/pidgin/emotes/dmogdotorg/yahoo_beatup.gif"_s,
};

QStringList run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0)
        qFatal("%s failed: %s", qPrintable(program), process.readAllStandardError().constData());
    return QString::fromUtf8(process.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Decoded as the pane asks for a pane as large as the largest canvas: at the canvas's own size.
Decoded decodeShown(const QByteArray &gif)
{
    return GifDecoding::decode(
        gif,
        {.target = GifDecoding::paneTarget(QSize(Gif::MaxCanvasSide, Gif::MaxCanvasSide), 1.0)});
}

// Pillow paints what no frame covers, and what a frame without a transparent index clears, with
// the background colour; browsers and the pane leave it clear: the pixels both paint are
// compared, or, for GIFs whose every frame has a transparent index, every pixel, transparent
// ones included. Empty when they agree.
QString differences(const QImage &frame, const QImage &reference, bool everyPixel = false)
{
    const QImage ours = frame.convertToFormat(QImage::Format_ARGB32);
    const QImage theirs = reference.convertToFormat(QImage::Format_ARGB32);
    if (ours.size() != theirs.size())
        return u"size %1 x %2, not %3 x %4"_s.arg(ours.width())
            .arg(ours.height())
            .arg(theirs.width())
            .arg(theirs.height());
    int painted = 0;
    for (int y = 0; y < ours.height(); ++y) {
        for (int x = 0; x < ours.width(); ++x) {
            const QRgb a = ours.pixel(x, y);
            const QRgb b = theirs.pixel(x, y);
            const bool clear = qAlpha(a) == 0 || qAlpha(b) == 0;
            if (clear && (!everyPixel || qAlpha(a) == qAlpha(b)))
                continue;
            ++painted;
            if (a != b)
                return u"pixel %1,%2 is %3, not %4"_s.arg(x).arg(y).arg(a, 8, 16).arg(b, 8, 16);
        }
    }
    return painted > 0 ? QString() : u"no pixel painted by both"_s;
}

} // namespace

class TestGifCorpus : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void shownAsTolerantDecodersShowIt_data();
    void shownAsTolerantDecodersShowIt();
    void animationsFrameByFrame_data();
    void animationsFrameByFrame();
    void cleanupTestCase();

private:
    QTemporaryDir m_references;
    QStringList m_files;
    // Whether Pillow, or gifsicle, reads each file whole.
    QList<bool> m_pillowReads;
    QList<bool> m_gifsicleReads;
    int m_shown = 0;
    QStringList m_refusedPastALimit;
    // Of the animations, those installed, and what Pillow makes of each: frames, loop count,
    // delays.
    QStringList m_animations;
    QList<QStringList> m_animationFacts;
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

    for (const QString &animation : Animations) {
        if (m_files.contains(animation))
            m_animations.append(animation);
    }
    QVERIFY(QDir(m_references.path()).mkdir(u"frames"_s));
    const QStringList facts = run(u"/usr/bin/python3"_s,
                                  QStringList {QStringLiteral(GIF_CORPUS_DIR "/every_frame.py"),
                                               m_references.filePath(u"frames"_s)}
                                      + m_animations);
    QCOMPARE(facts.size(), m_animations.size());
    for (const QString &line : facts)
        m_animationFacts.append(line.split(u'\t'));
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
    const QByteArray gif = readFile(m_files.at(number));
    QVERIFY(!gif.isEmpty());
    const bool readByOthers = m_pillowReads.at(number) || m_gifsicleReads.at(number);

    const Decoded decoded = decodeShown(gif);
    // A body past the download's cap never reaches the decoding.
    if (gif.size() > PreviewPane::MaxBodyBytes || decoded.error == Error::TooLarge
        || decoded.error == Error::TooLong) {
        m_refusedPastALimit.append(u"%1 (%2 bytes, error %3)"_s.arg(m_files.at(number))
                                       .arg(gif.size())
                                       .arg(int(decoded.error)));
        return;
    }
    if (decoded.error != Error::None) {
        QVERIFY2(!readByOthers, "refused, though a tolerant decoder reads it");
        return;
    }
    ++m_shown;
    QCOMPARE(decoded.frameCount, decoded.delaysMs.size());
    if (!m_pillowReads.at(number))
        return;

    const QString different
        = differences(decoded.frames.at(0), QImage(m_references.filePath(u"%1.png"_s.arg(number))));
    QVERIFY2(different.isEmpty(), qPrintable(different));
}

void TestGifCorpus::animationsFrameByFrame_data()
{
    QTest::addColumn<int>("number");
    for (int i = 0; i < m_animations.size(); ++i)
        QTest::newRow(qPrintable(m_animations.at(i))) << i;
}

void TestGifCorpus::animationsFrameByFrame()
{
    // Every frame as Pillow puts it together, each shown for as long as its delay says under the
    // pane's rules, looping as often.
    QFETCH(int, number);
    const QStringList facts = m_animationFacts.at(number);
    const Decoded decoded = decodeShown(readFile(m_animations.at(number)));
    QCOMPARE(decoded.error, Error::None);
    QCOMPARE(decoded.frameCount, facts.value(1).toInt());
    QVERIFY(decoded.frameCount > 1);
    QCOMPARE(decoded.loopCount, facts.value(2).toInt());
    const QStringList delays = facts.value(3).split(u',');
    QCOMPARE(delays.size(), decoded.frameCount);
    for (int i = 0; i < decoded.frameCount; ++i) {
        const int delay = delays.at(i).toInt();
        QCOMPARE(decoded.delaysMs.at(i),
                 delay < Gif::BrowserMinFrameDelayMs ? Gif::ShortFrameDelayMs
                                                     : std::max(delay, Gif::FastestFrameDelayMs));
        const QString different = differences(
            decoded.frames.at(i),
            QImage(m_references.filePath(u"frames/%1-%2.png"_s.arg(number).arg(i))), true);
        QVERIFY2(different.isEmpty(), qPrintable(u"frame %1: %2"_s.arg(i).arg(different)));
    }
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
