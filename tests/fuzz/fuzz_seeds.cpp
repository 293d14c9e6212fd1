// SPDX-License-Identifier: MIT
// Writes the seeds of the fuzzers: the hostile GIFs of the tests into the first folder, and
// sound messages of every kind and outcome the protocol's tables allow into the second (replies
// and connection requests, from the process) and the third (requests and connections, to it).
// Each message seed is a byte for the number of descriptors that come with it, then its bytes.
#include "fetch/protocol.h"
#include "fixtures/giffixtures.h"
#include "support/panesize.h"

#include <QDir>
#include <QFile>

using namespace GifFixtures;
using namespace FetchProtocol;
using namespace Qt::StringLiterals;

namespace {

template<typename Header>
QByteArray message(const Header &header, const QByteArray &texts = {}, int descriptors = 0)
{
    return char(descriptors) + QByteArray(reinterpret_cast<const char *>(&header), sizeof header)
        + texts;
}

bool write(const QDir &folder, const QString &name, const QByteArray &bytes)
{
    QFile file(folder.filePath(name));
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Messages of every kind of the tables, and every outcome where it may travel.
QList<QByteArray> messagesOn(Channel channel)
{
    const QByteArray folder = "http://127.0.0.1:8642/ForumGif/Cell.gif";
    QList<QByteArray> made;
    for (const KindRule &rule : kindRules) {
        if (rule.channel != channel)
            continue;
        switch (rule.kind) {
        case MessageKind::KeepConnection:
        case MessageKind::Fetch:
        case MessageKind::UserActive: {
            Request request;
            request.kind = rule.kind;
            if (rule.kind != MessageKind::UserActive) {
                request.addressBytes = uint32_t(folder.size());
                request.maxHeaderBytes = 64 << 10;
            }
            if (rule.kind == MessageKind::Fetch) {
                request.deadlineMs = 8000;
                request.maxBodyBytes = 2 << 20;
                request.maxRedirects = 5;
                request.download = 1;
                request.pane = {ShownPane::Width, ShownPane::Height};
                request.devicePixelRatio = 1.5;
            }
            made.append(
                message(request, request.addressBytes ? folder : QByteArray(), rule.descriptors));
            break;
        }
        case MessageKind::Connection:
            for (const OutcomeRule &outcome : outcomeRules) {
                if (!(outcome.carriers & InConnection))
                    continue;
                Connection connection;
                connection.ticket = 7;
                connection.outcome = outcome.outcome;
                const bool ok = outcome.outcome == Outcome::Ok;
                connection.peerBytes = ok ? 9 : 0;
                made.append(message(connection, ok ? "127.0.0.1" : "", ok ? 1 : 0));
            }
            break;
        case MessageKind::ConnectionRequest:
            for (const uint64_t download : {0, 1}) {
                ConnectionRequest request;
                request.download = download;
                request.ticket = 7;
                request.addressBytes = uint32_t(folder.size());
                made.append(message(request, folder));
            }
            break;
        case MessageKind::Accepted:
        case MessageKind::Picture:
        case MessageKind::Frame:
        case MessageKind::Done: {
            Reply reply;
            reply.kind = rule.kind;
            if (rule.kind == MessageKind::Picture) {
                reply.canvas = {10, 10};
                reply.loopCount = -1;
            }
            if (rule.kind == MessageKind::Frame) {
                // A 10 x 10 canvas in the shown pane at scale 1.5: frames of 15 x 15 pixels.
                reply.delayMs = 100;
                made.append(message(reply, QByteArray(15 * 15 * 4, '\x80')));
                break;
            }
            if (rule.kind != MessageKind::Done) {
                made.append(message(reply));
                break;
            }
            for (const OutcomeRule &outcome : outcomeRules) {
                if (!(outcome.carriers & InDone))
                    continue;
                reply.outcome = outcome.outcome;
                reply.status = outcome.outcome == Outcome::HttpStatus ? 404 : 200;
                made.append(message(reply));
            }
            break;
        }
        }
    }
    return made;
}

// A download's replies in order, each after two bytes of its length.
QByteArray replies(const QList<QByteArray> &messages)
{
    QByteArray sequence(1, '\0');
    for (const QByteArray &one : messages) {
        const QByteArray bytes = one.mid(1);
        sequence += char(bytes.size() & 0xff) + QByteArray(1, char(bytes.size() >> 8)) + bytes;
    }
    return sequence;
}

bool writeMessageSeeds(const QDir &fromProcess, const QDir &toProcess)
{
    QList<QByteArray> replySeeds = messagesOn(Channel::Replies);
    // Accepted, Picture, a Frame, Done with Ok: a whole download.
    replySeeds.append(replies(replySeeds.mid(0, 4)));
    replySeeds += messagesOn(Channel::ToProgram);
    const QList<QByteArray> requestSeeds = messagesOn(Channel::ToProcess);
    for (qsizetype i = 0; i < replySeeds.size(); ++i) {
        if (!write(fromProcess, u"seed-%1"_s.arg(i), replySeeds[i]))
            return false;
    }
    for (qsizetype i = 0; i < requestSeeds.size(); ++i) {
        if (!write(toProcess, u"seed-%1"_s.arg(i), requestSeeds[i]))
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 4)
        return 2;
    if (!writeMessageSeeds(QDir(QString::fromLocal8Bit(argv[2])),
                           QDir(QString::fromLocal8Bit(argv[3]))))
        return 1;
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    const QSize canvas(40, 30);
    const QRect whole(QPoint(), canvas);
    QList<Frame> frames;
    for (int i = 0; i < 20; ++i)
        frames.append({QRect(i, i, 10, 5), 1 + i % 3});
    const QByteArray many = makeGif(canvas, frames, 1);
    QByteArray zeroCanvas = goodGif();
    zeroCanvas[6] = zeroCanvas[7] = zeroCanvas[8] = zeroCanvas[9] = '\0';
    const QList<std::pair<const char *, QByteArray>> seeds {
        {"good", goodGif()},
        {"many-frames", many},
        {"truncated", many.left(many.size() / 2)},
        // The ends of data that browsers forgive.
        {"no-terminator", many.chopped(2)},
        {"trailer-for-terminator", many.chopped(2) + ';'},
        {"past-the-trailer", many + "GIF89a"},
        {"no-colour-table", makeGif(canvas, {{whole, 2}}, 5, false)},
        {"zero-canvas", zeroCanvas},
        {"frame-outside", makeGif(canvas, {{QRect(30, 20, 20, 20), 1}})},
        {"lzw-bomb", bombGif(canvas, whole, 8 * 1024)},
        {"huge-canvas", makeGif(QSize(6000, 6000), {{QRect(0, 0, 1, 1), 1}})},
        // Frames cleared, restored and left; transparency, interlacing, local colour tables.
        {"composed", composedGif()},
    };
    for (const auto &[name, bytes] : seeds) {
        QFile file(folder.filePath(QString::fromLatin1(name) + u".gif"));
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            return 1;
    }
    return 0;
}
