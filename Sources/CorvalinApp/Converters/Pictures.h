// SPDX-License-Identifier: GPL-3.0-or-later
// Pictures: the picture conversions, through libvips.
//
// Takes a single picture (anything shared-mime-info calls an image that libvips can load: JPEG,
// PNG, WebP, GIF, TIFF, HEIC, AVIF, SVG, …) to "jpg", "png", "webp" and "jpg+web", and a folder
// of pictures to "gif" (Animation). Every output has the source's EXIF orientation applied.
//
// - "jpg": quality 90, transparency flattened over white, other metadata kept;
// - "png", "webp" (quality 85): transparency kept, metadata kept;
// - "jpg+web": longest side at most 2048 px (never enlarged), sRGB, metadata stripped,
//   progressive JPEG at quality 82, transparency over white; named "name (web).jpg";
// - "gif": the folder's pictures in natural name order, each scaled to the first picture's size,
//   0.5 s a frame, looping forever; named after the folder.
//
// A picture of more than maxPixels pixels is refused before it is decoded ("the picture is too
// large"), which turns decompression bombs into a quick failure. Loaders that libvips marks as
// untrusted are blocked, SVG excepted, wherever libvips starts; the task child, which decodes one
// task's files inside its limits and confinement, lets ImageMagick's loader run as well (ICO, BMP,
// PSD and the other pictures libvips has no loader of its own for). An SVG is drawn without
// anything it names outside itself (pictures, style sheets, fonts by address).
//
// Thread safety: the converter is immutable; convert() runs in the isolated child.
#pragma once

#include <memory>
#include <vips/vips8>

#include "CorvalinApp/Jobs/Converter.h"

namespace CorvalinApp {

inline constexpr std::uint64_t maxPixels = 300'000'000;

// The converter; register it with Registry::add.
[[nodiscard]] std::shared_ptr<const Converter> picturesConverter();

// Starts libvips in this process once, single-threaded per process with no operation cache, the
// loaders libvips marks as untrusted blocked (SVG's excepted). Throws ConversionError when libvips
// cannot start.
void startVips();

// startVips(), then ImageMagick's loader unblocked in this process. For a task child only, whose
// decoders run inside the task's limits and confinement (Isolation.h): never in the converter's
// own process or in the launcher that forks the children.
void startVipsInTaskChild();

// Opens a picture's header only (its pixels are decoded as they are read, once), failing on a
// damaged file rather than giving it half grey. Throws ConversionError when it cannot be read
// ("“a.png” could not be read as a picture: …") or has more than maxPixels pixels.
[[nodiscard]] vips::VImage openPicture(const std::string& path);

// The error for a picture that libvips could not read: its name and libvips's first line.
[[nodiscard]] ConversionError unreadablePicture(const std::string& path, const std::exception& error);

// Natural name order: digit runs compare by value ("2.png" before "10.png"), the rest by
// case-folded text. Returns true when a sorts before b.
[[nodiscard]] bool naturalLess(const std::string& a, const std::string& b);

// The pictures directly inside a folder (not below), in natural name order: entries whose names
// shared-mime-info calls images, links not followed, hidden entries skipped.
[[nodiscard]] std::vector<std::string> picturesIn(const std::string& folder);

}  // namespace CorvalinApp
