// The converters this application is built with, in the order the registry asks them. The
// application and its isolated children both build their registry here, so a converter added
// here is found on both sides.
#include "CorvalinApp/Archive.h"
#include "CorvalinApp/Converter.h"
#include "CorvalinApp/Pdf.h"
#include "CorvalinApp/Pictures.h"

namespace CorvalinApp {

void registerBuiltInConverters(Registry& registry) {
  registry.add(picturesConverter());
  registry.add(pdfConverter());
  registry.add(archiveConverter());
}

}  // namespace CorvalinApp
