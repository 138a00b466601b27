// SPDX-License-Identifier: GPL-3.0-or-later
// The converters this application is built with, in the order the registry asks them. The
// application and its isolated children both build their registry here, so a converter added
// here is found on both sides.
#include "CorvalinApp/Converters/Archive.h"
#include "CorvalinApp/Jobs/Converter.h"
#include "CorvalinApp/Converters/MediaConverters.h"
#include "CorvalinApp/Converters/Pdf.h"
#include "CorvalinApp/Converters/Pictures.h"

namespace CorvalinApp {

void registerBuiltInConverters(Registry& registry) {
  // The outside engines' converters answer only for their own kinds and targets (videos, sound,
  // documents, PDF to Word): asked first, they never take a task another converter should.
  registry.add(mediaConverter());
  registry.add(transcriptConverter());
  registry.add(officeConverter());
  registry.add(picturesConverter());
  registry.add(pdfConverter());
  registry.add(archiveConverter());
}

}  // namespace CorvalinApp
