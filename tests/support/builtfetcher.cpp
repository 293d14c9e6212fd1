// SPDX-License-Identifier: MIT
// Tests run from folders of their own: they use the fetcher of the same build.
#include "fetchservice.h"

namespace {

void useBuiltFetcher()
{
    FetchService::setProgram(QStringLiteral(VELQUIN_FETCH_PROGRAM));
}

} // namespace

Q_CONSTRUCTOR_FUNCTION(useBuiltFetcher)
