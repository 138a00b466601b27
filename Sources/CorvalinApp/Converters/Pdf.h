// SPDX-License-Identifier: GPL-3.0-or-later
// Pdf: pictures into PDF (cairo), and PDF into pictures and text (poppler-glib).
//
// - one picture to "pdf": one page at the picture's size (one point per pixel, whatever
//   resolution the file states), named "name.pdf";
// - several pictures or folders to "pdf" (combine), or one folder to "pdf": "One PDF", one page
//   per picture in the selection's order, a folder's pictures (directly inside it) in natural name
//   order, named after the first item ("name.pdf", or the folder's name);
//   JPEG sources without an EXIF rotation are embedded as they are (no re-encoding); others are
//   decoded by libvips with their orientation applied;
// - a PDF to "png": one picture per page at 150 dpi; a single page gives "name.png", more pages
//   give a new folder "name" holding "name-1.png", "name-2.png"…;
// - a PDF to "txt": its text in reading order, UTF-8, pages separated by a form feed.
// A locked PDF is refused ("not-converted"), a damaged one fails.
//
// Thread safety: the converter is immutable; convert() runs in the isolated child.
#pragma once

#include <memory>

#include "CorvalinApp/Jobs/Converter.h"

namespace CorvalinApp {

[[nodiscard]] std::shared_ptr<const Converter> pdfConverter();

}  // namespace CorvalinApp
