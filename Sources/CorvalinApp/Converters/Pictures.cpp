// SPDX-License-Identifier: GPL-3.0-or-later
#include "CorvalinApp/Converters/Pictures.h"

#include <dirent.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vips/vips8>

namespace CorvalinApp {
namespace {

using vips::VImage;

// Converts pictures to JPEG, PNG or WebP, makes small JPEGs for the web, and joins a folder's
// pictures into an animated GIF, all through libvips. convert() starts the library, then branches
// on the suffix. Pictures are opened through openPicture(), which enforces the pixel limit before
// pixels are decoded; the web and animation routes then load again through the thumbnailer.
// libvips works lazily, so a damaged picture may be noticed only while its result is being saved.
// The functions at the end, for start-up, opening and listing a folder in natural order, are also
// used by the PDF converter.
std::string named(const std::string& path) { return "“" + lastComponent(path) + "”"; }

// libvips looks at the file itself to choose a loader, so the name's extension does not decide. A
// failed search leaves text in libvips's shared error buffer, which would turn up in a later
// message unless cleared.
bool isSVG(const std::string& path) {
  const char* loader = vips_foreign_find_load(path.c_str());
  if (loader == nullptr) vips_error_clear();
  return loader != nullptr && std::string_view(loader).starts_with("VipsForeignLoadSvg");
}

// The file as a source without a name. Read through it, an SVG has no folder to resolve
// references against: librsvg loads no picture, style sheet or font the drawing names, not even
// one beside it.
vips::VSource namelessSource(const std::string& path) {
  // A null result from open() cannot occur: failure is a negative number, and errno is not passed
  // on to the person.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ConversionError(named(path) + " could not be opened");
  vips::VSource source = vips::VSource::new_from_descriptor(fd);  // keeps a duplicate
  ::close(fd);
  return source;
}

// VImage::thumbnail, an SVG through a nameless source.
VImage thumbnailOf(const std::string& path, int width, vips::VOption* options) {
  if (isSVG(path)) return VImage::thumbnail_source(namelessSource(path), width, options);
  return VImage::thumbnail(path.c_str(), width, options);
}

// The first line of libvips's message, without the operation's prefix noise.
std::string vipsReason(const std::exception& error) {
  std::string text = error.what();
  const auto newline = text.find('\n');
  // libvips can stack several messages, one to a line; "first\nsecond\n" is cut to "first".
  if (newline != std::string::npos) text.erase(newline);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
  return text.empty() ? "libvips gave no reason" : text;
}

[[noreturn]] void unreadable(const std::string& path, const vips::VError& error) {
  throw unreadablePicture(path, error);
}

// Grey pictures pass through with their single colour band, so callers needing three bands must
// convert further. The colour conversion comes before the cast because it scales: a 16-bit value
// of 32896 becomes about 128, while a bare cast would clip it to 255.
VImage toSRGB(VImage image) {
  const auto interpretation = image.interpretation();
  if (interpretation != VIPS_INTERPRETATION_sRGB && interpretation != VIPS_INTERPRETATION_B_W) {
    image = image.colourspace(VIPS_INTERPRETATION_sRGB);
  }
  if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
  return image;
}

// JPEG has no transparency, so see-through parts are blended onto white and the alpha band is
// dropped. The background needs one value per colour band: three for RGBA, one for grey with
// alpha. 255 is white only in 8-bit data, so toSRGB() has to run first.
VImage overWhite(VImage image) {
  if (!image.has_alpha()) return image;
  const int colours = image.bands() - 1;
  return image.flatten(
      VImage::option()->set("background", std::vector<double>(static_cast<std::size_t>(colours), 255.0)));
}

// The picture's metadata as the preferences ask. libvips writes the EXIF block again from the
// image's fields when saving, leaving out tags whose field is gone, so removing the fields of the
// GPS directory (IFD 3) removes the location and keeps the rest (the date taken is in IFD 2). XMP
// and IPTC can name places too, so both go with the location. The colour profile is not metadata
// about the picture: it stays.
VImage withMetadata(VImage image, Metadata metadata) {
  if (metadata == Metadata::keep) return image;
  // The image may be shared with other operations, so fields are removed from a copy, which has
  // its own header but does not duplicate the pixels.
  image = image.copy();
  // The list is a separate array of names, so removing fields during the loop does not disturb it.
  // It is owned here and freed below.
  char** fields = vips_image_get_fields(image.get_image());
  for (char** each = fields; each != nullptr && *each != nullptr; ++each) {
    const std::string_view field = *each;
    const bool location = field.starts_with("exif-ifd3-") || field == VIPS_META_XMP_NAME ||
                          field == VIPS_META_IPTC_NAME;
    const bool any = location || field.starts_with("exif-") || field.find("comment") != field.npos;
    // With stripLocation, "exif-ifd2-DateTimeOriginal" stays and "exif-ifd3-GPSLatitude" goes;
    // with the remaining setting both go, and so do comments.
    if (metadata == Metadata::stripLocation ? location : any) image.remove(*each);
  }
  g_strfreev(fields);
  return image;
}

// A folder's pictures are what the menu would call pictures.
bool isPictureName(const std::string& name) { return CorvalinBase::FinderMenu::kind(name) == "image"; }

// Holds no state: accepts() and targets() judge by the kind of each path, and convert() works from
// the task and workspace it is given.
class PicturesConverter final : public Converter {
 public:
  std::string_view name() const override { return "pictures"; }

  std::optional<Verdict> accepts(const TaskSpec& task) const override {
    static const std::vector<std::string> formats = {"jpg", "png", "webp", "jpg+web"};
    if (task.inputs.empty()) return std::nullopt;
    // An animation is made from exactly one folder, while the other formats take pictures and no
    // folders.
    if (task.suffix == "gif") {
      if (task.inputs.size() != 1 || inputKind(task.inputs.front()) != InputKind::folder) {
        return std::nullopt;
      }
      return Verdict::take();
    }
    if (std::find(formats.begin(), formats.end(), task.suffix) == formats.end()) return std::nullopt;
    for (const auto& input : task.inputs) {
      if (inputKind(input) != InputKind::picture) return std::nullopt;
    }
    // This comes after the checks on suffix and kind, so the refusal is given just for tasks that
    // would otherwise be taken.
    if (task.combine) {
      return Verdict::refuse("pictures are combined into one PDF or one ZIP archive, not one “" +
                             task.suffix + "”");
    }
    return Verdict::take();
  }

  std::vector<CorvalinBase::FinderMenu::Target> targets(
      std::span<const std::string> paths) const override {
    // all_of is true for an empty range, so without this an empty selection would be offered every
    // picture format.
    if (paths.empty()) return {};
    const bool allPictures = std::all_of(paths.begin(), paths.end(), [](const std::string& path) {
      return inputKind(path) == InputKind::picture;
    });
    if (allPictures) {
      return {{"JPEG", "jpg"}, {"PNG", "png"}, {"WebP", "webp"}, {"JPEG for the web", "jpg+web"}};
    }
    if (paths.size() == 1 && inputKind(paths.front()) == InputKind::folder) {
      return {{"Animation", "gif"}};
    }
    return {};
  }

  // Every task gets five minutes of both elapsed and processor time, whatever its format or size.
  Limits limits(const TaskSpec&) const override {
    Limits limits;
    limits.wallSeconds = 300;
    limits.cpuSeconds = 300;
    return limits;
  }

  void convert(const TaskSpec& task, Workspace& workspace) const override {
    startVipsInTaskChild();
    // animation() turns libvips errors into its own messages, naming the frame at fault, so it
    // stays outside the try below.
    if (task.suffix == "gif") return animation(task.inputs.front(), workspace);
    const std::string& source = task.inputs.front();
    try {
      if (task.suffix == "jpg+web") return web(source, task.options.webMaxSize, workspace);
      VImage image = openPicture(source);
      workspace.progress(0.05);
      // autorot turns the pixels and drops the orientation tag, so a viewer does not turn the
      // saved picture a second time.
      image = withMetadata(image.autorot(), task.options.metadata);
      const std::string base = baseName(source);
      if (task.suffix == "jpg") {
        image = overWhite(toSRGB(image));
        image.jpegsave(workspace.output(base + ".jpg").c_str(),
                       VImage::option()
                           ->set("Q", task.options.jpegQuality)
                           ->set("optimize_coding", true));
      } else if (task.suffix == "png") {
        // PNG can hold 16-bit samples, so they are kept; CMYK is converted because PNG has no such
        // colour type.
        if (image.interpretation() == VIPS_INTERPRETATION_CMYK) image = toSRGB(image);
        image.pngsave(workspace.output(base + ".png").c_str());
      } else {
        // WebP stores 8 bits per channel, so deeper pictures are converted here as well as CMYK
        // ones.
        if (image.interpretation() == VIPS_INTERPRETATION_CMYK ||
            (image.format() != VIPS_FORMAT_UCHAR)) {
          image = toSRGB(image);
        }
        image.webpsave(workspace.output(base + ".webp").c_str(),
                       VImage::option()->set("Q", task.options.webpQuality));
      }
    } catch (const vips::VError& error) {
      unreadable(source, error);
    }
    workspace.progress(1);
  }

 private:
  // The web's own rule: bounded, sRGB, progressive, every metadata field gone (whatever the
  // metadata preference), at its own quality.
  static void web(const std::string& source, int maxSize, Workspace& workspace) {
    // Opened for the pixel limit and to learn whether there is a colour profile; its pixels are
    // not used.
    const VImage header = openPicture(source);
    // Width and height are both maxSize, so the picture is fitted into a square without changing
    // its shape, and VIPS_SIZE_DOWN never enlarges. With a limit of 2000, 4000 × 3000 becomes 2000
    // × 1500 and 800 × 600 stays. The thumbnailer applies the orientation itself.
    vips::VOption* options = VImage::option()
                                 ->set("height", maxSize)
                                 ->set("size", VIPS_SIZE_DOWN)
                                 ->set("fail_on", VIPS_FAIL_ON_ERROR);
    // A picture that carries a colour profile is converted from it to sRGB. One without is sRGB
    // by convention (toSRGB below turns CMYK and the rest into it), and a transform from sRGB to
    // sRGB would only cost a third of the time.
    if (header.get_typeof(VIPS_META_ICC_NAME) != 0) options->set("export_profile", "srgb");
    VImage image = thumbnailOf(source, maxSize, options);
    image = overWhite(toSRGB(image));
    image.jpegsave(workspace.output(baseName(source) + " (web).jpg").c_str(),
                   VImage::option()
                       ->set("Q", 82)
                       ->set("interlace", true)
                       ->set("optimize_coding", true)
                       ->set("strip", true));
  }

  static void animation(const std::string& folder, Workspace& workspace) {
    const auto pictures = picturesIn(folder);
    if (pictures.empty()) throw NotConverted("the folder " + named(folder) + " holds no pictures");
    int width = 0;
    int height = 0;
    std::vector<VImage> frames;
    for (std::size_t i = 0; i < pictures.size(); ++i) {
      const std::string& path = pictures[i];
      try {
        // Turned first, so that width and height are those of the picture as it is seen.
        VImage header = openPicture(path).autorot();
        if (i == 0) {
          width = header.width();
          height = header.height();
        }
        // The first picture fixes the size, and VIPS_SIZE_FORCE stretches the rest to it without
        // keeping their proportions: after an 800 × 600 picture, a 600 × 800 one also becomes 800
        // × 600. The strip below needs frames of equal height.
        VImage frame = thumbnailOf(path, width,
                                         VImage::option()
                                             ->set("height", height)
                                             ->set("size", VIPS_SIZE_FORCE)
                                             ->set("fail_on", VIPS_FAIL_ON_ERROR)
                                             ->set("export_profile", "srgb"));
        frame = toSRGB(frame);
        // toSRGB() leaves grey pictures at one or two bands. This step and the next bring each
        // frame to red, green, blue and alpha, so that they can be joined.
        if (frame.bands() < 3) frame = frame.colourspace(VIPS_INTERPRETATION_sRGB);
        if (!frame.has_alpha()) frame = frame.bandjoin_const({255});
        // Decode each frame now, so one open file at a time is held.
        frames.push_back(frame.copy_memory());
      } catch (const vips::VError& error) {
        unreadable(path, error);
      }
      // Decoding counts for the first 80 percent; joining and saving take the rest.
      workspace.progress(0.8 * static_cast<double>(i + 1) / static_cast<double>(pictures.size()));
    }
    try {
      // One frame across stacks them downwards, and page-height tells the saver where to cut:
      // three frames 600 high make a strip of 1800. Each frame shows for 500 milliseconds, and
      // loop 0 repeats without end.
      VImage strip = VImage::arrayjoin(frames, VImage::option()->set("across", 1));
      strip.set("page-height", height);
      strip.set("delay", std::vector<int>(frames.size(), 500));
      strip.set("loop", 0);
      strip.gifsave(workspace.output(lastComponent(folder) + ".gif").c_str());
    } catch (const vips::VError& error) {
      // The frames are already in memory, so an error here concerns the GIF and not one of the
      // pictures.
      throw ConversionError("the animation could not be written: " + vipsReason(error));
    }
    workspace.progress(1);
  }
};

}  // namespace

ConversionError unreadablePicture(const std::string& path, const std::exception& error) {
  return ConversionError(named(path) + " could not be read as a picture: " + vipsReason(error));
}

// Sequential access lets the pixels be read once, from top to bottom, without holding the whole
// picture. VIPS_FAIL_ON_ERROR makes a damaged file throw instead of yielding a partly filled
// picture.
VImage openPicture(const std::string& path) {
  VImage image;
  try {
    if (isSVG(path)) {
      image = VImage::new_from_source(namelessSource(path), "", VImage::option()
                                                      ->set("access", VIPS_ACCESS_SEQUENTIAL)
                                                      ->set("fail_on", VIPS_FAIL_ON_ERROR));
    } else {
      image = VImage::new_from_file(path.c_str(), VImage::option()
                                                      ->set("access", VIPS_ACCESS_SEQUENTIAL)
                                                      ->set("fail_on", VIPS_FAIL_ON_ERROR));
    }
  } catch (const vips::VError& error) {
    throw unreadablePicture(path, error);
  }
  // The sizes are known from the header, so an oversized picture is turned away before its pixels
  // are decoded. The 64-bit product cannot overflow as an int one could.
  const auto pixels =
      static_cast<std::uint64_t>(image.width()) * static_cast<std::uint64_t>(image.height());
  if (pixels > maxPixels) {
    throw ConversionError(named(path) + ": the picture is too large (" +
                          std::to_string(image.width()) + " × " + std::to_string(image.height()) +
                          " pixels; at most " + std::to_string(maxPixels / 1'000'000) +
                          " megapixels are converted)");
  }
  return image;
}

void startVips() {
  // The initialiser runs once per process, even with several threads calling. Its outcome is kept,
  // so after a failed start each later call throws again without retrying.
  static const bool started = [] {
    if (VIPS_INIT("corvalin") != 0) return false;
    vips_concurrency_set(1);
    vips_cache_set_max(0);
    // The order matters: this blocks all loaders libvips marks as untrusted, and the next line
    // opens the SVG one again. Swapped, SVG would end up blocked.
    vips_block_untrusted_set(TRUE);
    vips_operation_block_set("VipsForeignLoadSvg", FALSE);
    return true;
  }();
  if (!started) throw ConversionError("the picture library could not start");
}

void startVipsInTaskChild() {
  // Must come first, as its blanket block would otherwise cover the loader opened below.
  startVips();
  // The load classes of ImageMagick (file, buffer, source) derive from this one; its savers stay
  // blocked, as no target needs them.
  vips_operation_block_set("VipsForeignLoadMagick", FALSE);
}

// Orders names as people count: "page2" comes before "page10", because runs of digits are compared
// as numbers and other characters without regard to ASCII case.
bool naturalLess(const std::string& a, const std::string& b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const bool da = a[i] >= '0' && a[i] <= '9';
    const bool db = b[j] >= '0' && b[j] <= '9';
    if (da && db) {
      std::size_t ei = i;
      std::size_t ej = j;
      while (ei < a.size() && a[ei] >= '0' && a[ei] <= '9') ++ei;
      while (ej < b.size() && b[ej] >= '0' && b[ej] <= '9') ++ej;
      // Leading zeros are skipped but the last digit is kept, so "007" compares as "7" and "000"
      // as "0".
      std::size_t si = i;
      std::size_t sj = j;
      while (si + 1 < ei && a[si] == '0') ++si;
      while (sj + 1 < ej && b[sj] == '0') ++sj;
      // Without leading zeros the longer run is the larger number, and runs of equal length
      // compare correctly as text. Nothing is parsed, so a run of any length cannot overflow.
      if (ei - si != ej - sj) return ei - si < ej - sj;
      const int order = a.compare(si, ei - si, b, sj, ej - sj);
      if (order != 0) return order < 0;
      i = ei;
      j = ej;
      continue;
    }
    // The cast matters: tolower() is undefined for negative values, which bytes of non-ASCII names
    // can be where char is signed.
    const int ca = std::tolower(static_cast<unsigned char>(a[i]));
    const int cb = std::tolower(static_cast<unsigned char>(b[j]));
    if (ca != cb) return ca < cb;
    ++i;
    ++j;
  }
  // One name has run out, so the one with nothing left comes first: "a" before "a1". Names equal
  // so far, such as "img01" and "img1", fall to a plain comparison, so two different names never
  // count as equal.
  if ((a.size() - i) != (b.size() - j)) return a.size() - i < b.size() - j;
  return a < b;
}

std::vector<std::string> picturesIn(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  // A folder that cannot be opened looks the same to callers as one without pictures.
  if (dir == nullptr) return {};
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.empty() || name[0] == '.') continue;
    struct stat status {};
    const std::string path = folder + "/" + name;
    // lstat does not follow links, so symbolic links are left out along with subfolders.
    if (lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    if (isPictureName(name)) names.push_back(name);
  }
  closedir(dir);
  // readdir gives no particular order; sorting makes the page and frame order repeatable.
  std::sort(names.begin(), names.end(), naturalLess);
  std::vector<std::string> paths;
  for (const auto& name : names) paths.push_back(folder + "/" + name);
  return paths;
}

std::shared_ptr<const Converter> picturesConverter() {
  return std::make_shared<PicturesConverter>();
}

}  // namespace CorvalinApp
