// SPDX-License-Identifier: GPL-3.0-or-later
// The converters that hand their work to outside engines, for the job engine's registry:
//   mediaConverter()       videos and sound files through FFmpeg (MediaEngine.h);
//   transcriptConverter()  sound to text through PocketSphinx (TranscriptEngine.h);
//   officeConverter()      documents, and PDFs to Word, through LibreOffice (OfficeEngine.h), and
//                          documents combined into one PDF with qpdf; plain text to "txt" is a copy.
// Each takes only the tasks of its kinds and targets; when its engine is not installed it refuses
// them with a sentence naming the Debian package to install. convert() runs in the task's isolated
// child; the engines' own programs run as that child's children, killed with it.
//
// Also the palette handler for "Other Format…" and "Explain First…": it shows the corvalin-palette
// window (found beside the running executable, else in PATH) and, once the person picks a target,
// submits that conversion to the engine as a request of its own.
//
// Thread safety: the converters are immutable; the palette handler may run on any thread.
#pragma once

#include <memory>

#include "CorvalinApp/Jobs/Converter.h"
#include "CorvalinApp/Jobs/JobEngine.h"

namespace CorvalinApp {

[[nodiscard]] std::shared_ptr<const Converter> mediaConverter();
[[nodiscard]] std::shared_ptr<const Converter> transcriptConverter();
[[nodiscard]] std::shared_ptr<const Converter> officeConverter();

// The handler to give JobEngine::setPaletteHandler; it submits picks to that engine. The extra
// formats come from the built-in converters (registerBuiltInConverters).
[[nodiscard]] JobEngine::PaletteHandler paletteHandler(JobEngine& engine);

}  // namespace CorvalinApp
