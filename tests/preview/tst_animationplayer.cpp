// SPDX-License-Identifier: MIT
// The player alone, without widgets or downloads: the order of the frames, their loops, and a
// picture whose rest is still coming, which may neither skip ahead, loop early nor stall once
// the next frame is here. Its frames are tiny and last a millisecond, so runs are quick.
#include "preview/animationplayer.h"

#include <QSignalSpy>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// A picture of `count` frames, each of one colour, whose blue is its index.
Animation framesOf(int count, int loopCount)
{
    Animation animation;
    animation.canvas = QSize(2, 2);
    animation.frameSize = QSize(2, 2);
    animation.loopCount = loopCount;
    for (int i = 0; i < count; ++i) {
        QImage pixels(animation.frameSize, QImage::Format_ARGB32_Premultiplied);
        pixels.fill(qRgb(0, 0, i));
        animation.packedFrames.append(qCompress(pixels.constBits(), pixels.sizeInBytes()));
        animation.delaysMs.append(1);
    }
    return animation;
}

// What a player showed: each index it told, and the index whose colour the frame had.
struct Shown
{
    explicit Shown(AnimationPlayer &player)
    {
        QObject::connect(&player, &AnimationPlayer::frameShown, &player, [this, &player](int i) {
            indices.append(i);
            colours.append(qBlue(player.frame().pixel(0, 0)));
        });
    }
    QList<int> indices;
    QList<int> colours;
};

} // namespace

class TestAnimationPlayer : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void playsFramesInOrderWithTheirLoops_data();
    void playsFramesInOrderWithTheirLoops();
    void playsWhatArrivesAsItArrives_data();
    void playsWhatArrivesAsItArrives();
    void stopShowsNothing();
};

void TestAnimationPlayer::playsFramesInOrderWithTheirLoops_data()
{
    QTest::addColumn<int>("frames");
    QTest::addColumn<int>("loopCount");
    // The first frames shown, in order; and whether the last of them stays.
    QTest::addColumn<QList<int>>("expected");
    QTest::addColumn<bool>("ends");

    QTest::newRow("a still picture") << 1 << -1 << QList<int> {0} << true;
    QTest::newRow("a still picture, repeats asked") << 1 << 3 << QList<int> {0} << true;
    QTest::newRow("once") << 3 << 0 << QList<int> {0, 1, 2} << true;
    QTest::newRow("one repeat") << 3 << 1 << QList<int> {0, 1, 2, 0, 1, 2} << true;
    QTest::newRow("two repeats") << 2 << 2 << QList<int> {0, 1, 0, 1, 0, 1} << true;
    QTest::newRow("forever") << 3 << -1 << QList<int> {0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1} << false;
    QTest::newRow("two frames forever") << 2 << -1 << QList<int> {0, 1, 0, 1, 0, 1, 0} << false;
}

void TestAnimationPlayer::playsFramesInOrderWithTheirLoops()
{
    QFETCH(int, frames);
    QFETCH(int, loopCount);
    QFETCH(QList<int>, expected);
    QFETCH(bool, ends);
    AnimationPlayer player;
    Shown shown(player);

    player.allArrived(framesOf(frames, loopCount));
    QCOMPARE(shown.indices, QList<int> {0});
    QVERIFY(player.isPlaying());
    QTRY_VERIFY(shown.indices.size() >= expected.size());
    QCOMPARE(shown.indices.first(expected.size()), expected);
    QCOMPARE(shown.colours.first(expected.size()), expected);
    if (ends) {
        QVERIFY(!QTest::qWaitFor([&] { return shown.indices.size() > expected.size(); }, 100));
        QCOMPARE(player.frameIndex(), expected.last());
    }
}

void TestAnimationPlayer::playsWhatArrivesAsItArrives_data()
{
    // Steps, each followed by what has been shown right after it: "arrive N" brings the first N
    // frames while the rest is coming (the picture says it loops forever), "whole N L" the whole
    // picture of N frames with L loops, "due" waits until the frame on show is due and the next
    // has not come.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QList<QList<int>>>("after");
    // Then: the first frames shown in all, and whether the last of them stays (a picture whose
    // rest is coming waits on its last frame so far).
    QTest::addColumn<QList<int>>("expected");
    QTest::addColumn<bool>("ends");

    QTest::newRow("the first frame at once, the next as soon as it is here")
        << QStringList {u"arrive 1"_s, u"due"_s, u"arrive 2"_s, u"due"_s, u"arrive 3"_s}
        << QList<QList<int>> {{0}, {0}, {0, 1}, {0, 1}, {0, 1, 2}} << QList<int> {0, 1, 2} << true;
    QTest::newRow("no loop before the rest has come")
        << QStringList {u"arrive 2"_s, u"due"_s} << QList<QList<int>> {{0}, {0, 1}}
        << QList<int> {0, 1} << true;
    QTest::newRow("frames that come early wait for their turn")
        << QStringList {u"arrive 1"_s, u"arrive 3"_s, u"whole 3 0"_s}
        << QList<QList<int>> {{0}, {0}, {0}} << QList<int> {0, 1, 2} << true;
    QTest::newRow("the whole picture while waiting: the next frame at once")
        << QStringList {u"arrive 1"_s, u"due"_s, u"whole 3 1"_s}
        << QList<QList<int>> {{0}, {0}, {0, 1}} << QList<int> {0, 1, 2, 0, 1, 2} << true;
    QTest::newRow("the whole picture as it stands, played once: the last frame stays")
        << QStringList {u"arrive 2"_s, u"due"_s, u"whole 2 0"_s}
        << QList<QList<int>> {{0}, {0, 1}, {0, 1}} << QList<int> {0, 1} << true;
    QTest::newRow("the whole picture as it stands, forever: the first again")
        << QStringList {u"arrive 2"_s, u"due"_s, u"whole 2 -1"_s}
        << QList<QList<int>> {{0}, {0, 1}, {0, 1, 0}} << QList<int> {0, 1, 0, 1, 0, 1} << false;
    QTest::newRow("the whole picture at once")
        << QStringList {u"whole 3 2"_s} << QList<QList<int>> {{0}}
        << QList<int> {0, 1, 2, 0, 1, 2, 0, 1, 2} << true;
    QTest::newRow("nothing after the whole picture")
        << QStringList {u"whole 2 0"_s, u"arrive 3"_s, u"whole 3 -1"_s}
        << QList<QList<int>> {{0}, {0}, {0}} << QList<int> {0, 1} << true;
    QTest::newRow("after a stop, another picture from its start")
        << QStringList {u"arrive 2"_s, u"due"_s, u"stop"_s, u"arrive 1"_s}
        << QList<QList<int>> {{0}, {0, 1}, {0, 1}, {0, 1, 0}} << QList<int> {0, 1, 0} << true;
}

void TestAnimationPlayer::playsWhatArrivesAsItArrives()
{
    QFETCH(QStringList, steps);
    QFETCH(QList<QList<int>>, after);
    QFETCH(QList<int>, expected);
    QFETCH(bool, ends);
    AnimationPlayer player;
    Shown shown(player);

    for (qsizetype i = 0; i < steps.size(); ++i) {
        const QStringList words = steps.at(i).split(u' ');
        if (words.first() == u"arrive"_s) {
            player.framesArrived(framesOf(words.at(1).toInt(), -1));
        } else if (words.first() == u"whole"_s) {
            player.allArrived(framesOf(words.at(1).toInt(), words.at(2).toInt()));
        } else if (words.first() == u"due"_s) {
            QTRY_VERIFY(player.waitingForFrame());
        } else {
            player.stop();
            QVERIFY(!player.isPlaying());
        }
        QVERIFY2(shown.indices == after.at(i), qPrintable(steps.at(i)));
    }
    QTRY_VERIFY(shown.indices.size() >= expected.size());
    QCOMPARE(shown.indices.first(expected.size()), expected);
    QCOMPARE(shown.colours.first(expected.size()), expected);
    if (ends)
        QVERIFY(!QTest::qWaitFor([&] { return shown.indices.size() > expected.size(); }, 100));
}

void TestAnimationPlayer::stopShowsNothing()
{
    AnimationPlayer player;
    QSignalSpy shown(&player, &AnimationPlayer::frameShown);
    player.allArrived(framesOf(3, -1));
    QCOMPARE(shown.count(), 1);
    player.stop();
    QVERIFY(!player.isPlaying());
    QVERIFY(player.frame().isNull());
    QVERIFY(!shown.wait(50));
    QCOMPARE(shown.count(), 1);
    // An empty picture has nothing to play.
    player.framesArrived(framesOf(0, -1));
    QVERIFY(!player.isPlaying());
}

QTEST_GUILESS_MAIN(TestAnimationPlayer)
#include "tst_animationplayer.moc"
