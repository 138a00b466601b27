// SPDX-License-Identifier: GPL-3.0-or-later
// Archive: items into a ZIP archive, through the base library's ZipWriter.
//
// - a single item (a file or a folder) to "zip": "name.ext.zip" / "Folder.zip" beside it;
// - several items of any kind (combine): "Archive.zip" in their common folder.
// Entries are named relative to the folder that holds the items ("Photos/beach.png"), folders get
// their own entries, files are deflated where that saves space, in natural name order. The
// archive is streamed into a durable write (CorvalinBase::ZipTree over a ZipWriter on the file),
// so memory stays bounded whatever the items hold. Symbolic links are stored as links (their
// text, with the Unix link mode), never followed, so an archive never reaches outside the items'
// trees; FIFOs, sockets and devices are left out, and the item's message says how many. An
// archive that would exceed what a ZIP without ZIP64 holds (65,535 entries, 4 GiB) is refused.
//
// Thread safety: the converter is immutable; convert() runs in the isolated child.
#pragma once

#include <memory>

#include "CorvalinApp/Jobs/Converter.h"

namespace CorvalinApp {

[[nodiscard]] std::shared_ptr<const Converter> archiveConverter();

}  // namespace CorvalinApp
