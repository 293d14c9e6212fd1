// SPDX-License-Identifier: MIT
#pragma once

#include "catalog/emoticoncatalog.h"

#include <QString>

// One emoticon as the picker hands it on: the address of its GIF and the tag that shows it.
// Formed once per cell, so that a drag and a copy carry the very same tag.
struct EmoticonEntry
{
    QString gifUrl;
    QString tag;

    // The catalog's entry at index, its GIF in the folder at gifFolderUrl.
    static EmoticonEntry at(int index, const QString &gifFolderUrl)
    {
        const QString address
            = EmoticonCatalog::gifAddress(gifFolderUrl, EmoticonCatalog::fileName(index));
        return {address, EmoticonCatalog::bbCode(address)};
    }
};
