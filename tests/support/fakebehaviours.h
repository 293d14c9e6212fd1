// SPDX-License-Identifier: MIT
// How the tests' fake velquin-fetch answers, said once for the fake and for the tests that
// start it: the fake is started by the behaviour's name (the tests link it under each name, as
// the program starts its fetcher with a clean environment), and the tests take their rows from
// here.
#pragma once

#include <string_view>

namespace FakeFetch {

enum class How {
    // Its replies to a download break their rules.
    UnknownKind,
    UnknownOutcome,
    NegativeOutcome,
    StatusMinusOne,
    StatusPastAny,
    Status600,
    SuccessWithStatus999,
    ShortMessage,
    DoneWithABody,
    SuccessWithoutAFrame,
    FrameBeforeThePicture,
    PicturePastTheLargestCanvas,
    SecondPicture,
    EmptyFramePiece,
    FrameLargerThanAsked,
    FrameIndexSkips,
    FrameShorterThanItsDelayRule,
    DoneInsideAFrame,
    MoreFramesThanAnyPictureHas,
    OversizedMessage,
    PiecesWithDescriptors,
    DescriptorFlood,
    // It stalls, or is gone.
    NeverReads,
    NeverAnswers,
    ExitsAtOnce,
    // It tells the truth.
    Honest404,
    CannotConfineItself,
    SaysMuchOnStandardError,
    // It asks for connections it should not get; the download ends with the last answer.
    AsksForTheOtherServer,
    AsksAsNoDownload,
    AsksAsTheKeptConnection,
    AsksAgainAndAgain,
    AsksForAServerAfterEachOther,
    // It breaks the protocol on the control socket while a download is in flight.
    SendsAnEmptyMessage,
    SendsAShortMessage,
    AsksWithAnUnknownKind,
    AsksWithARepliesKind,
    AsksWithADescriptor,
    AsksPastTheLargestMessage,
    AsksAndNeverReadsTheAnswers,
    // It reaches the forum at its public address, moves the forum's name to this machine or a
    // private network, then asks.
    RebindsThenAsksForTheKeptServer,
    RebindsThenAsksAgainForItsDownload,
    RebindsThenAsksForAnotherNameThere,
    RebindsThenAsksForTheAddressItself,
    RebindsThenWaitsForTheNextDownload,
};

enum class Group { LiesInReplies, Stalls, Honest, Logs, AsksTooMuch, BreaksProtocol, Rebinds };

struct Behaviour
{
    How how;
    std::string_view name;
    Group group;
    // What the pane then says, after "Impossibile caricare l'anteprima.\n".
    std::string_view reason;
};

inline constexpr std::string_view NetworkError = "Errore di rete";
inline constexpr std::string_view Unsafe = "Reindirizzamento non sicuro";

inline constexpr Behaviour behaviours[] = {
    {How::UnknownKind, "unknown kind", Group::LiesInReplies, NetworkError},
    {How::UnknownOutcome, "unknown outcome", Group::LiesInReplies, NetworkError},
    {How::NegativeOutcome, "negative outcome", Group::LiesInReplies, NetworkError},
    {How::StatusMinusOne, "status -1", Group::LiesInReplies, NetworkError},
    {How::StatusPastAny, "status past any", Group::LiesInReplies, NetworkError},
    {How::Status600, "status 600", Group::LiesInReplies, NetworkError},
    {How::SuccessWithStatus999, "success with status 999", Group::LiesInReplies, NetworkError},
    {How::ShortMessage, "short message", Group::LiesInReplies, NetworkError},
    {How::DoneWithABody, "done with a body", Group::LiesInReplies, NetworkError},
    {How::SuccessWithoutAFrame, "success without a frame", Group::LiesInReplies, NetworkError},
    {How::FrameBeforeThePicture, "frame before the picture", Group::LiesInReplies, NetworkError},
    {How::PicturePastTheLargestCanvas, "picture past the largest canvas", Group::LiesInReplies,
     NetworkError},
    {How::SecondPicture, "second picture", Group::LiesInReplies, NetworkError},
    {How::EmptyFramePiece, "empty frame piece", Group::LiesInReplies, NetworkError},
    {How::FrameLargerThanAsked, "frame larger than asked", Group::LiesInReplies, NetworkError},
    {How::FrameIndexSkips, "frame index skips", Group::LiesInReplies, NetworkError},
    {How::FrameShorterThanItsDelayRule, "frame shorter than its delay rule", Group::LiesInReplies,
     NetworkError},
    {How::DoneInsideAFrame, "done inside a frame", Group::LiesInReplies, NetworkError},
    {How::MoreFramesThanAnyPictureHas, "more frames than any picture has", Group::LiesInReplies,
     NetworkError},
    {How::OversizedMessage, "oversized message", Group::LiesInReplies, NetworkError},
    {How::PiecesWithDescriptors, "pieces with descriptors", Group::LiesInReplies, NetworkError},
    {How::DescriptorFlood, "descriptor flood", Group::LiesInReplies, NetworkError},
    {How::NeverReads, "never reads", Group::Stalls, NetworkError},
    {How::NeverAnswers, "never answers", Group::Stalls, NetworkError},
    {How::ExitsAtOnce, "exits at once", Group::Stalls, NetworkError},
    // A real status goes through as it is.
    {How::Honest404, "honest 404", Group::Honest, "Errore HTTP 404"},
    {How::CannotConfineItself, "cannot confine itself", Group::Honest,
     "Protezione del download non disponibile"},
    {How::SaysMuchOnStandardError, "says much on standard error", Group::Logs, NetworkError},
    {How::AsksForTheOtherServer, "asks for the other server", Group::AsksTooMuch, Unsafe},
    {How::AsksAsNoDownload, "asks as no download", Group::AsksTooMuch, NetworkError},
    {How::AsksAsTheKeptConnection, "asks as the kept connection", Group::AsksTooMuch, NetworkError},
    {How::AsksAgainAndAgain, "asks again and again", Group::AsksTooMuch, NetworkError},
    {How::AsksForAServerAfterEachOther, "asks for a server after each other", Group::AsksTooMuch,
     "Troppi reindirizzamenti"},
    {How::SendsAnEmptyMessage, "sends an empty message", Group::BreaksProtocol, NetworkError},
    {How::SendsAShortMessage, "sends a short message", Group::BreaksProtocol, NetworkError},
    {How::AsksWithAnUnknownKind, "asks with an unknown kind", Group::BreaksProtocol, NetworkError},
    {How::AsksWithARepliesKind, "asks with a reply's kind", Group::BreaksProtocol, NetworkError},
    {How::AsksWithADescriptor, "asks with a descriptor", Group::BreaksProtocol, NetworkError},
    {How::AsksPastTheLargestMessage, "asks past the largest message", Group::BreaksProtocol,
     NetworkError},
    {How::AsksAndNeverReadsTheAnswers, "asks and never reads the answers", Group::BreaksProtocol,
     NetworkError},
    {How::RebindsThenAsksForTheKeptServer, "rebinds, then asks for the kept server", Group::Rebinds,
     Unsafe},
    {How::RebindsThenAsksAgainForItsDownload, "rebinds, then asks again for its download",
     Group::Rebinds, Unsafe},
    {How::RebindsThenAsksForAnotherNameThere, "rebinds, then asks for another name there",
     Group::Rebinds, Unsafe},
    {How::RebindsThenAsksForTheAddressItself, "rebinds, then asks for the address itself",
     Group::Rebinds, Unsafe},
    {How::RebindsThenWaitsForTheNextDownload, "rebinds, then waits for the next download",
     Group::Rebinds, Unsafe},
};

// The behaviour of that name; nullptr for none.
constexpr const Behaviour *named(std::string_view name)
{
    for (const Behaviour &behaviour : behaviours) {
        if (behaviour.name == name)
            return &behaviour;
    }
    return nullptr;
}

constexpr const Behaviour &of(How how)
{
    for (const Behaviour &behaviour : behaviours) {
        if (behaviour.how == how)
            return behaviour;
    }
    return behaviours[0];
}

} // namespace FakeFetch
