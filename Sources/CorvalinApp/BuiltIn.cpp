// The converters this application is built with, in the order the registry asks them. The
// application and its isolated children both build their registry here, so a converter added
// here is found on both sides.
#include "CorvalinApp/Archive.h"
#include "CorvalinApp/Converter.h"
#include "CorvalinApp/MediaConverters.h"
#include "CorvalinApp/Pdf.h"
#include "CorvalinApp/Pictures.h"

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
