// SPDX-License-Identifier: GPL-3.0-or-later
#include "CorvalinApp/Converters/Pdf.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <gio/gio.h>
#include <poppler.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <vips/vips8>

#include "CorvalinApp/Converters/Pictures.h"
#include "CorvalinBase/Bytes.h"

namespace CorvalinApp {
namespace {

using vips::VImage;

// Turns pictures into a PDF with one page each, and a PDF into PNG pages or plain text. convert()
// picks one of three routines by the task's suffix and relies on accepts() having checked the
// inputs beforehand. The picture route flattens folders into one list, then gives each picture to
// cairo either as its original JPEG bytes or as decoded pixels. The two PDF routes share one
// opener and walk the pages by index. Surfaces, drawing contexts and the open document are held by
// owning pointers, so a throw releases them.
std::string named(const std::string& path) { return "“" + lastComponent(path) + "”"; }

// A PDF measures in points, 72 to the inch, so a page is drawn at 150 / 72, about 2.08 pixels per
// point.
constexpr double renderDpi = 150;

// The type is guessed from the name alone: no data is passed, so the file's content is not looked
// at. The returned string belongs to the caller and is freed here.
bool isJpegName(const std::string& path) {
  gchar* type = g_content_type_guess(path.c_str(), nullptr, 0, nullptr);
  const bool jpeg = type != nullptr && g_content_type_is_a(type, "image/jpeg");
  g_free(type);
  return jpeg;
}

// Cairo's constructors hand back an object in an error state rather than null, and an error sticks
// to the object it happened on. One check after a run of drawing calls therefore catches a failure
// in any of them.
void checkCairo(cairo_status_t status, const std::string& what) {
  if (status != CAIRO_STATUS_SUCCESS) {
    throw ConversionError(what + ": " + cairo_status_to_string(status));
  }
}

struct SurfaceDeleter {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;
struct ContextDeleter {
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};
using Context = std::unique_ptr<cairo_t, ContextDeleter>;

// A cairo surface holding the picture's pixels (orientation applied, sRGB, alpha premultiplied).
Surface decodedSurface(const std::string& path, VImage image) {
  // The rotation comes first because a quarter turn swaps width and height, which are read below.
  image = image.autorot();
  if (image.interpretation() != VIPS_INTERPRETATION_sRGB) {
    image = image.colourspace(VIPS_INTERPRETATION_sRGB);
  }
  if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
  // A grey picture has three colour bands by now. Adding an opaque alpha makes four, and the
  // copying loop depends on four bytes per pixel, so other counts are turned away.
  if (image.bands() == 3) image = image.bandjoin_const({255});
  if (image.bands() != 4) throw ConversionError(named(path) + " has an unusual layout of colours");
  const int width = image.width();
  const int height = image.height();
  Surface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
  checkCairo(cairo_surface_status(surface.get()), "a page for " + named(path) + " could not be made");
  std::size_t size = 0;
  // This runs the whole lazy libvips pipeline, so damaged pixel data shows up here as a VError.
  // The buffer comes from GLib's allocator and must go back through g_free.
  auto* pixels = static_cast<std::uint8_t*>(image.write_to_memory(&size));
  std::unique_ptr<void, decltype(&g_free)> owner(pixels, g_free);
  // Cairo needs a flush before its pixels are touched directly and mark_dirty afterwards, or it
  // may go on using what it had cached.
  cairo_surface_flush(surface.get());
  auto* target = cairo_image_surface_get_data(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  for (int y = 0; y < height; ++y) {
    // Source rows are packed at width * 4 bytes, while cairo's rows advance by its own stride.
    const std::uint8_t* from = pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 4;
    auto* row = reinterpret_cast<std::uint32_t*>(target + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride));
    for (int x = 0; x < width; ++x, from += 4) {
      const std::uint32_t a = from[3];
      // Adding 127 rounds to the nearest value: red 200 at alpha 128 gives (25600 + 127) / 255 =
      // 100. Alpha 255 leaves a colour unchanged, and alpha 0 makes it 0.
      const std::uint32_t r = (from[0] * a + 127) / 255;
      const std::uint32_t g = (from[1] * a + 127) / 255;
      const std::uint32_t b = (from[2] * a + 127) / 255;
      row[x] = (a << 24) | (r << 16) | (g << 8) | b;
    }
  }
  cairo_surface_mark_dirty(surface.get());
  return surface;
}

// A surface that carries the JPEG file's own bytes: the PDF embeds them without re-encoding.
Surface jpegSurface(const std::string& path, int width, int height) {
  auto bytes = std::make_unique<CorvalinBase::ByteBuffer>(CorvalinBase::readWholeFile(path));
  // Nothing is drawn on this surface: it supplies the page size, and the attached JPEG supplies
  // the picture.
  Surface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height));
  checkCairo(cairo_surface_status(surface.get()), "a page for " + named(path) + " could not be made");
  auto* raw = bytes.get();
  // On success cairo owns the bytes and deletes them through the callback, possibly long after
  // this function returns. On failure the callback does not run, so the unique_ptr keeps ownership
  // until the check has passed.
  checkCairo(cairo_surface_set_mime_data(
                 surface.get(), CAIRO_MIME_TYPE_JPEG, raw->data(), raw->size(),
                 [](void* data) { delete static_cast<CorvalinBase::ByteBuffer*>(data); }, raw),
             "the picture " + named(path) + " could not be embedded");
  bytes.release();
  return surface;
}

// Expands folders in place, so the selection's order holds across files and folders. A folder that
// is empty or cannot be read adds nothing, and a picture given twice appears twice.
std::vector<std::string> picturesOf(const std::vector<std::string>& inputs) {
  std::vector<std::string> pictures;
  for (const auto& input : inputs) {
    if (inputKind(input) == InputKind::folder) {
      for (auto& picture : picturesIn(input)) pictures.push_back(std::move(picture));
    } else {
      pictures.push_back(input);
    }
  }
  return pictures;
}

// A folder's name is used whole, so a folder "trip.v2" gives "trip.v2.pdf".
std::string outputStem(const std::string& first) {
  return inputKind(first) == InputKind::folder ? lastComponent(first) : baseName(first);
}

void picturesToPdf(const TaskSpec& task, Workspace& workspace) {
  startVipsInTaskChild();
  const auto pictures = picturesOf(task.inputs);
  // Reached when the inputs are folders and none of them yields a picture.
  if (pictures.empty()) throw NotConverted("there are no pictures to put into a PDF");
  const std::string output = workspace.output(outputStem(task.inputs.front()) + ".pdf");
  // The 100 by 100 size is a placeholder: each page sets its own size before anything is drawn on
  // it.
  Surface pdf(cairo_pdf_surface_create(output.c_str(), 100, 100));
  checkCairo(cairo_surface_status(pdf.get()), "the PDF could not be started");
  cairo_pdf_surface_set_metadata(pdf.get(), CAIRO_PDF_METADATA_CREATOR, "Corvalin");
  Context cr(cairo_create(pdf.get()));
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    const std::string& path = pictures[i];
    const VImage image = openPicture(path);
    // A picture without the field counts as upright, which is orientation 1.
    const int orientation =
        image.get_typeof("orientation") != 0 ? image.get_int("orientation") : 1;
    // A JPEG in other colours, such as CMYK, takes the decoding path and is converted to sRGB
    // there.
    const bool plainColours = image.interpretation() == VIPS_INTERPRETATION_sRGB ||
                              image.interpretation() == VIPS_INTERPRETATION_B_W;
    Surface picture;
    try {
      if (isJpegName(path) && orientation <= 1 && plainColours) {
        picture = jpegSurface(path, image.width(), image.height());
      } else {
        picture = decodedSurface(path, image);
      }
    } catch (const vips::VError& error) {
      throw unreadablePicture(path, error);
    }
    const double width = cairo_image_surface_get_width(picture.get());
    const double height = cairo_image_surface_get_height(picture.get());
    // The size has to be set before the page's first drawing call. A 4000 × 3000 picture gets a
    // page of 4000 × 3000 points.
    cairo_pdf_surface_set_size(pdf.get(), width, height);
    cairo_set_source_surface(cr.get(), picture.get(), 0, 0);
    cairo_paint(cr.get());
    cairo_show_page(cr.get());
    checkCairo(cairo_status(cr.get()), "the page for " + named(path) + " could not be written");
    // Dividing by one more than the count leaves a share for finishing the file: three pictures
    // report 0.25, 0.5 and 0.75, and 1 follows once the PDF is complete.
    workspace.progress(static_cast<double>(i + 1) / static_cast<double>(pictures.size() + 1));
  }
  // The context goes before the surface is finished. Finishing writes the end of the PDF, so only
  // the status read after it covers errors in those last writes.
  cr.reset();
  cairo_surface_finish(pdf.get());
  checkCairo(cairo_surface_status(pdf.get()), "the PDF could not be written");
  workspace.progress(1);
}

struct DocumentDeleter {
  void operator()(PopplerDocument* document) const { g_object_unref(document); }
};
using Document = std::unique_ptr<PopplerDocument, DocumentDeleter>;

Document openPdf(const std::string& path) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (uri == nullptr) {
    g_clear_error(&error);
    throw ConversionError(named(path) + " has a name that cannot be opened");
  }
  PopplerDocument* document = poppler_document_new_from_file(uri, nullptr, &error);
  g_free(uri);
  if (document == nullptr) {
    // Both the locked flag and the reason are taken before g_clear_error frees the error they come
    // from.
    const bool locked = error != nullptr && error->domain == POPPLER_ERROR &&
                        error->code == POPPLER_ERROR_ENCRYPTED;
    const std::string reason = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    if (locked) throw NotConverted(named(path) + " is locked with a password");
    throw ConversionError(named(path) + " could not be read as a PDF: " + reason);
  }
  return Document(document);
}

void pdfToPictures(const std::string& source, Workspace& workspace) {
  const Document document = openPdf(source);
  const int pages = poppler_document_get_n_pages(document.get());
  if (pages <= 0) throw NotConverted(named(source) + " has no pages");
  const std::string stem = baseName(source);
  std::string folder;
  if (pages > 1) {
    folder = workspace.output(stem);
    // g_mkdir also fails when the folder already exists, so pages are not mixed into an earlier
    // one.
    if (g_mkdir(folder.c_str(), 0755) != 0) throw ConversionError("a folder for the pages could not be made");
  }
  for (int index = 0; index < pages; ++index) {
    PopplerPage* page = poppler_document_get_page(document.get(), index);
    if (page == nullptr) throw ConversionError(named(source) + ": page " + std::to_string(index + 1) + " is damaged");
    double widthPoints = 0;
    double heightPoints = 0;
    poppler_page_get_size(page, &widthPoints, &heightPoints);
    const double scale = renderDpi / 72.0;
    // Subtracting 0.01 keeps floating-point noise from adding a pixel. A page 612 points wide
    // gives 1275 exactly, where 1275.0000001 would otherwise round up to 1276. A real fraction
    // still rounds up: 842 points give 1754.17, so 1755.
    const int width = std::max(1, static_cast<int>(std::ceil(widthPoints * scale - 0.01)));
    const int height = std::max(1, static_cast<int>(std::ceil(heightPoints * scale - 0.01)));
    // The product is taken in 64 bits, as two int sizes could overflow, and it is checked before
    // the surface is allocated. The page is a plain pointer, so it is released by hand before the
    // throw.
    if (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > maxPixels) {
      g_object_unref(page);
      throw ConversionError(named(source) + ": page " + std::to_string(index + 1) + " is too large to draw");
    }
    Surface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height));
    Context cr(cairo_create(surface.get()));
    // A new RGB24 surface starts black, and a PDF page paints only its own marks, so the white
    // paper is laid down first.
    cairo_set_source_rgb(cr.get(), 1, 1, 1);
    cairo_paint(cr.get());
    cairo_scale(cr.get(), scale, scale);
    poppler_page_render(page, cr.get());
    g_object_unref(page);
    cr.reset();
    const std::string name = pages > 1 ? stem + "-" + std::to_string(index + 1) + ".png" : stem + ".png";
    const std::string path = pages > 1 ? folder + "/" + name : workspace.output(name);
    checkCairo(cairo_surface_write_to_png(surface.get(), path.c_str()),
               "page " + std::to_string(index + 1) + " could not be written");
    workspace.progress(static_cast<double>(index + 1) / pages);
  }
}

void pdfToText(const std::string& source, Workspace& workspace) {
  const Document document = openPdf(source);
  const int pages = poppler_document_get_n_pages(document.get());
  std::ofstream out(workspace.output(baseName(source) + ".txt"), std::ios::binary);
  for (int index = 0; index < pages; ++index) {
    PopplerPage* page = poppler_document_get_page(document.get(), index);
    // A page that cannot be loaded is left out together with its form feed, whereas
    // pdfToPictures() stops with an error.
    if (page == nullptr) continue;
    gchar* text = poppler_page_get_text(page);
    if (index > 0) out << '\f';
    if (text != nullptr) out << CorvalinBase::decodeUTF8(std::string_view(text));
    g_free(text);
    g_object_unref(page);
    workspace.progress(static_cast<double>(index + 1) / pages);
  }
  out << '\n';
  // Closing first flushes what is buffered, so the test below sees a full disk as well as a file
  // that never opened.
  out.close();
  if (!out) throw ConversionError("the text could not be written");
}

class PdfConverter final : public Converter {
 public:
  std::string_view name() const override { return "pdf"; }

  // An empty optional means the task is not this converter's. Several inputs are taken for "pdf"
  // alone; "png" and "txt" need exactly one PDF.
  std::optional<Verdict> accepts(const TaskSpec& task) const override {
    if (task.inputs.empty()) return std::nullopt;
    if (task.suffix == "pdf") {
      for (const auto& input : task.inputs) {
        const InputKind kind = inputKind(input);
        if (kind != InputKind::picture && kind != InputKind::folder) return std::nullopt;
      }
      return Verdict::take();
    }
    if ((task.suffix == "png" || task.suffix == "txt") && task.inputs.size() == 1 &&
        inputKind(task.inputs.front()) == InputKind::pdf) {
      return Verdict::take();
    }
    return std::nullopt;
  }

  std::vector<CorvalinBase::FinderMenu::Target> targets(
      std::span<const std::string> paths) const override {
    // Without this guard an empty selection would leave both flags true and be offered a PDF.
    if (paths.empty()) return {};
    bool pictures = true;
    bool pdfs = true;
    for (const auto& path : paths) {
      const InputKind kind = inputKind(path);
      pictures = pictures && (kind == InputKind::picture || kind == InputKind::folder);
      pdfs = pdfs && kind == InputKind::pdf;
    }
    if (pictures) return {{paths.size() > 1 ? "One PDF" : "PDF", "pdf"}};
    if (pdfs) return {{"Pictures", "png"}, {"Text", "txt"}};
    return {};
  }

  // Whatever is neither "pdf" nor "png" is treated as text, which holds because accepts() lets no
  // other suffix through.
  void convert(const TaskSpec& task, Workspace& workspace) const override {
    if (task.suffix == "pdf") return picturesToPdf(task, workspace);
    if (task.suffix == "png") return pdfToPictures(task.inputs.front(), workspace);
    return pdfToText(task.inputs.front(), workspace);
  }
};

}  // namespace

std::shared_ptr<const Converter> pdfConverter() { return std::make_shared<PdfConverter>(); }

}  // namespace CorvalinApp
