// SPDX-License-Identifier: GPL-3.0-or-later
// The job engine with the real converters, each task in a real corvalin-app child: every target
// of the menu for pictures, folders and PDFs on small fixtures, each output opened by an
// independent reader (vipsheader, pdfinfo, pdftotext, unzip); and the safety rules: nothing
// overwritten, hostile pictures fail alone, cancelling leaves nothing, one "done" per request.
#include <cairo-pdf.h>
#include <cairo.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vips/vips8>

#include "AppTests/Replies.h"
#include "AppTests/Scratch.h"
#include "CorvalinApp/Jobs/JobEngine.h"
#include "CorvalinApp/Jobs/Outputs.h"
#include "CorvalinApp/Palette/PaletteCatalogue.h"

namespace {

using namespace CorvalinApp;
using namespace CorvalinBase::RequestChannel;
using AppTests::mustRun;
using vips::VImage;

using AppTests::Replies;

// The value is read by a separate vipsheader process, not by the libvips loaded in this test. The
// newline and blanks at the end are cut so that callers can compare exactly: "300\n" becomes
// "300". Output of nothing but blanks gives an empty string.
std::string header(const std::string& path, const std::string& field) {
  auto text = mustRun({"vipsheader", "-f", field, path});
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Looks for the first "key:" anywhere in pdfinfo's text, not just at the start of a line, so a key
// must not also be the tail of an earlier one. A key that is absent gives an empty string, which
// then fails the caller's comparison.
std::string pdfinfo(const std::string& path, const std::string& key) {
  const auto text = mustRun({"pdfinfo", path});
  const auto at = text.find(key + ":");
  if (at == std::string::npos) return "";
  // From just after the colon up to the end of that line. For "Pages:   5\n" with key "Pages" the
  // value starts at 6 and stops before the newline, leaving "   5", whose leading blanks the next
  // line removes.
  auto value = text.substr(at + key.size() + 1, text.find('\n', at) - at - key.size() - 1);
  value.erase(0, value.find_first_not_of(' '));
  return value;
}

// Gives each test its own folders, registry and engine. Members are destroyed in reverse order of
// declaration, so the engine goes before the replies its callback posts into and before the
// registry it was built with; keep it declared after both.
class Conversions : public ::testing::Test {
 protected:
  // libvips has to be started before picture() or any other VImage call, and once per process is
  // enough, so this is done for the suite and not for each test.
  static void SetUpTestSuite() { ASSERT_EQ(VIPS_INIT("conversions-test"), 0); }

  void SetUp() override {
    JobEngine::Options options;
    // Tasks run in children started from this binary, so a converter that crashes or is killed
    // does not take the test process with it.
    options.childExecutable = CORVALIN_APP_BINARY;
    options.workers = 2;
    options.recordsFolder = state / "records";
    // The converters are registered before the engine is built on the registry.
    // ExplainFirstGivesTheNamesThenMade asks this same registry for targets, so its predictions
    // and the engine's conversions come from one set of converters.
    registerBuiltInConverters(registry);
    engine = std::make_unique<JobEngine>(registry, options, [this](const Reply& r) { replies.post(r); });
  }

  // Submits one request and blocks until its final reply. The ids count up, "R-1", "R-2" and so
  // on, so that several calls in one test each wait for their own answer and not for an earlier
  // one.
  Reply run(Action action, std::vector<std::string> paths, std::string suffix) {
    const std::string id = "R-" + std::to_string(++serial);
    engine->submit(Request(id, action, std::move(paths), std::move(suffix), true));
    return replies.waitDone(id);
  }

  // A colour picture with a gradient, so encoders have something to do.
  std::string picture(const std::string& name, int width, int height, int bands = 3) {
    // Band 0 of xyz holds the x coordinate, scaled here to the range of a byte: at width 300 the
    // factor is 0.85, so the last column, 299, comes to about 254. The max() keeps a width of 0
    // from dividing by zero.
    VImage image = VImage::xyz(width, height)[0].linear(255.0 / std::max(width, 1), 0).cast(VIPS_FORMAT_UCHAR);
    // Every band gets the same gradient, so the pixels are neutral grey even when there are three
    // bands.
    std::vector<VImage> channels(static_cast<std::size_t>(bands), image);
    VImage out = channels.front().bandjoin(std::vector<VImage>(channels.begin() + 1, channels.end()));
    // The joined bands do not yet say what they mean; the interpretation tells the savers whether
    // to write colour or greyscale.
    out = out.copy(VImage::option()->set("interpretation", bands >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W));
    // The name may lead into a subfolder, as in "Album/10.png", which must already exist. Its
    // extension selects the format written.
    const std::string path = scratch / name;
    out.write_to_file(path.c_str());
    return path;
  }

  AppTests::Scratch scratch;
  AppTests::Scratch state;  // the staging records, apart from the outputs
  // Shared by the engine and by the test that asks for targets directly.
  Registry registry;
  Replies replies;
  std::unique_ptr<JobEngine> engine;
  int serial = 0;
};

TEST_F(Conversions, PicturesToEachFormatOpenInVipsheader) {
  const auto png = picture("beach.png", 300, 200);
  struct Case {
    const char* suffix;
    const char* output;
    const char* loader;
    const char* width;
    const char* height;
  } cases[] = {
      {"jpg", "beach.jpg", "jpegload", "300", "200"},
      {"webp", "beach.webp", "webpload", "300", "200"},
      {"jpg+web", "beach (web).jpg", "jpegload", "300", "200"},  // never enlarged
  };
  // The three conversions share one source and one folder. Their output names differ, so none of
  // them needs a number added to its name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    const auto reply = run(Action::convert, {png}, c.suffix);
    ASSERT_EQ(reply.items.size(), 1u);
    EXPECT_EQ(reply.items[0].status, Status::converted) << reply.items[0].message;
    const std::string out = scratch / c.output;
    // Comparing the whole list also proves that there is exactly one output, in the folder of its
    // source.
    ASSERT_EQ(reply.items[0].outputs, std::vector<std::string>{out});
    // libvips picks a loader by looking at the content of the file, so this checks the real format
    // and not just the extension.
    EXPECT_EQ(header(out, "vips-loader"), c.loader);
    EXPECT_EQ(header(out, "width"), c.width);
    EXPECT_EQ(header(out, "height"), c.height);
  }
}

TEST_F(Conversions, OrientationIsAppliedAndTransparencyFlattenedOverWhite) {
  // Stored 300 × 200 with EXIF orientation 6 (turn 90° clockwise to show): shown 200 × 300.
  VImage turned = VImage::black(300, 200, VImage::option()->set("bands", 3)).copy();
  // Metadata can be set because copy() above gave this test an image of its own.
  turned.set("orientation", 6);
  const std::string rotated = scratch / "rotated.jpg";
  turned.jpegsave(rotated.c_str());
  // Checks the fixture itself: without the tag in the file, the conversions below would have
  // nothing to turn and their sizes would mean something else.
  ASSERT_EQ(header(rotated, "orientation"), "6");
  // Fully transparent black.
  const std::string clear = scratch / "clear.png";
  // black() sets every band to zero, including the fourth. Labelled sRGB, that fourth band is the
  // alpha channel, so the picture is wholly transparent.
  VImage::black(40, 30, VImage::option()->set("bands", 4))
      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
      .pngsave(clear.c_str());

  // Three different ways out: a plain picture, the bounded one for the web, and a PDF page. Each
  // has to turn the pixels, as a reader of the output may ignore an orientation tag.
  for (const char* suffix : {"png", "jpg+web", "pdf"}) {
    SCOPED_TRACE(suffix);
    const auto reply = run(Action::convert, {rotated}, suffix);
    ASSERT_EQ(reply.items[0].status, Status::converted) << reply.items[0].message;
    const auto& out = reply.items[0].outputs.at(0);
    if (std::string(suffix) == "pdf") {
      // One pixel becomes one point, so the page has the turned picture's 200 by 300.
      EXPECT_EQ(pdfinfo(out, "Page size"), "200 x 300 pts");
    } else {
      EXPECT_EQ(header(out, "width"), "200");
      EXPECT_EQ(header(out, "height"), "300");
    }
  }
  const auto flattened = run(Action::convert, {clear}, "jpg");
  ASSERT_EQ(flattened.items[0].status, Status::converted) << flattened.items[0].message;
  // Dropping the alpha band without blending would leave the black underneath, "0 0 0". The blank
  // before the newline is part of what vips prints.
  EXPECT_EQ(mustRun({"vips", "getpoint", scratch / "clear.jpg", "5", "5"}), "255 255 255 \n");
}

TEST_F(Conversions, JpegForTheWebIsBoundedStrippedAndProgressive) {
  VImage big = VImage::black(3000, 1500, VImage::option()->set("bands", 3)).copy();
  // Gives the source some EXIF data, so that its absence from the output shows it was removed.
  big.set("exif-ifd0-Artist", "someone");
  const std::string path = scratch / "big.jpg";
  big.jpegsave(path.c_str());
  const auto reply = run(Action::convert, {path}, "jpg+web");
  ASSERT_EQ(reply.items[0].status, Status::converted) << reply.items[0].message;
  const std::string out = scratch / "big (web).jpg";
  // The longer side is brought to 2048 and the other follows: 1500 × 2048 / 3000 = 1024.
  EXPECT_EQ(header(out, "width"), "2048");
  EXPECT_EQ(header(out, "height"), "1024");
  EXPECT_EQ(header(out, "interlaced"), "1");
  // vipsheader exits with 1 when the field does not exist. runCommand is used here because the
  // failing status is the expected result.
  EXPECT_EQ(AppTests::runCommand({"vipsheader", "-f", "exif-data", out}).status, 1) << "metadata stripped";
}

// Whatever its colours, the picture for the web comes out sRGB, the same colour with or without
// a profile in the source (untagged pictures count as sRGB; CMYK without one gets libvips' own).
TEST_F(Conversions, JpegForTheWebIsSRGBWithOrWithoutAProfile) {
  // Three bands of 0 × 1 + 120 give an even mid grey. linear() produces floating point, so the
  // result is cast back to bytes before it is labelled sRGB.
  const VImage grey = VImage::black(300, 200, VImage::option()->set("bands", 3)).linear(1, 120).cast(VIPS_FORMAT_UCHAR)
                          .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  // "cmyk" and "srgb" are names of profiles built into libvips, so the test needs no profile
  // files. The export converts the pixels and attaches the profile.
  const VImage cmyk = grey.icc_export(VImage::option()->set("output_profile", "cmyk"));
  struct Case {
    std::string name;
    VImage image;
    bool profile;
  } const cases[] = {
      {"plain.jpg", grey, false},
      {"tagged.jpg", grey.icc_export(VImage::option()->set("output_profile", "srgb")), true},
      {"cmyk tagged.jpg", cmyk, true},
      {"cmyk plain.jpg", cmyk, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VImage image = c.image.copy();
    // Only the attached profile goes; the pixels stay as they were converted, so the plain CMYK
    // case still holds four inks.
    if (!c.profile) image.remove(VIPS_META_ICC_NAME);
    image.jpegsave((scratch / c.name).c_str());
    // Checks the fixture: the field must be readable in the saved file exactly when the case says
    // there is a profile.
    ASSERT_EQ(AppTests::runCommand({"vipsheader", "-f", "icc-profile-data", scratch / c.name}).status == 0, c.profile);
    const auto reply = run(Action::convert, {scratch / c.name}, "jpg+web");
    ASSERT_EQ(reply.items[0].status, Status::converted) << reply.items[0].message;
    const std::string out = reply.items[0].outputs.at(0);
    EXPECT_NE(header(out, "interpretation").find("VIPS_INTERPRETATION_sRGB"), std::string::npos);
    EXPECT_EQ(header(out, "bands"), "3");
    const auto pixel = VImage::new_from_file(out.c_str()).getpoint(150, 100);
    // The grey started at 120. JPEG and the trip through CMYK both lose a little, so anything from
    // 112 to 128 is accepted in each band.
    for (double value : pixel) EXPECT_NEAR(value, 120, 8);
  }
}

TEST_F(Conversions, PicturesAndFoldersIntoOnePdf) {
  const auto a = picture("a.png", 300, 200);
  // The pictures in this test all have different sizes, so a page's size tells which picture it
  // came from.
  VImage::black(120, 80, VImage::option()->set("bands", 3)).jpegsave((scratch / "b.jpg").c_str());
  mkdir((scratch / "Album").c_str(), 0755);
  // Made as 10, 9, 2, so neither the order of creation nor plain text order ("10" before "2")
  // gives the pages expected below.
  picture("Album/10.png", 50, 60);
  picture("Album/9.png", 70, 80);
  picture("Album/2.png", 90, 100);
  // Must be passed over without failing the folder: the page counts below, 5 and 3, leave no room
  // for it.
  AppTests::writeText(scratch / "Album/notes.txt", "not a picture");

  const auto combined = run(Action::combine, {a, scratch / "b.jpg", scratch / "Album"}, "pdf");
  ASSERT_EQ(combined.items.size(), 3u);
  // A combined request still answers for each source, and all three name the same single file,
  // called after the first source.
  for (const auto& item : combined.items) {
    EXPECT_EQ(item.status, Status::converted) << item.message;
    EXPECT_EQ(item.outputs, std::vector<std::string>{scratch / "a.pdf"});
  }
  EXPECT_EQ(pdfinfo(scratch / "a.pdf", "Pages"), "5");
  // The pages in order: a, b, then the folder's 2, 9, 10 (natural order).
  const std::vector<std::string> sizes = {"300 x 200 pts", "120 x 80 pts", "90 x 100 pts",
                                          "70 x 80 pts", "50 x 60 pts"};
  for (std::size_t page = 0; page < sizes.size(); ++page) {
    // With the same first and last page, pdfinfo reports the size of that page alone. Its pages
    // count from 1, the loop from 0.
    const auto info = mustRun({"pdfinfo", "-f", std::to_string(page + 1), "-l",
                               std::to_string(page + 1), scratch / "a.pdf"});
    EXPECT_NE(info.find(sizes[page]), std::string::npos) << "page " << page + 1 << "\n" << info;
  }
  // The JPEG is embedded as it is: pdfimages lists it as "jpeg".
  const auto images = mustRun({"pdfimages", "-list", scratch / "a.pdf"});
  EXPECT_NE(images.find("jpeg"), std::string::npos) << images;

  // Converting the folder on its own names the PDF after the folder and holds just its three
  // pictures.
  const auto folder = run(Action::convert, {scratch / "Album"}, "pdf");
  ASSERT_EQ(folder.items[0].status, Status::converted) << folder.items[0].message;
  EXPECT_EQ(folder.items[0].outputs, std::vector<std::string>{scratch / "Album.pdf"});
  EXPECT_EQ(pdfinfo(scratch / "Album.pdf", "Pages"), "3");
}

TEST_F(Conversions, FolderToAnimation) {
  mkdir((scratch / "Frames").c_str(), 0755);
  picture("Frames/1.png", 64, 48);
  picture("Frames/2.png", 128, 96);
  // The frames differ in size and format on purpose: all have to fit the canvas of the first one,
  // 64 × 48.
  picture("Frames/3.jpg", 30, 30);
  const auto reply = run(Action::convert, {scratch / "Frames"}, "gif");
  ASSERT_EQ(reply.items[0].status, Status::converted) << reply.items[0].message;
  const std::string out = scratch / "Frames.gif";
  EXPECT_EQ(header(out, "vips-loader"), "gifload");
  EXPECT_EQ(header(out, "n-pages"), "3");
  EXPECT_EQ(header(out, "width"), "64");
  // Three frames stacked as one tall image would read 144 here.
  EXPECT_EQ(header(out, "height"), "48");  // of one frame
  // Zero means the animation repeats without end.
  EXPECT_EQ(header(out, "loop"), "0");
  // One delay per frame, in milliseconds: each picture is shown for half a second.
  EXPECT_EQ(header(out, "delay"), "500 500 500");
}

// Writes one page per string. The surface is 612 × 792 points, which is 8.5 × 11 inches at 72
// points to the inch, and the sizes checked in PdfToPicturesAndText follow from it.
std::string makePdf(const std::string& path, const std::vector<std::string>& pages) {
  cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), 612, 792);
  cairo_t* cr = cairo_create(surface);
  for (const auto& text : pages) {
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 24);
    cairo_move_to(cr, 72, 100);
    cairo_show_text(cr, text.c_str());
    // Ends the current page, so the next string starts on a blank one.
    cairo_show_page(cr);
  }
  // The context holds a reference to the surface. Once both are released cairo finishes the
  // document, so the file is complete when the path is returned.
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return path;
}

TEST_F(Conversions, PdfToPicturesAndText) {
  const auto two = makePdf(scratch / "report.pdf", {"First page here", "Second page here"});
  const auto one = makePdf(scratch / "memo.pdf", {"Only page"});

  const auto pictures = run(Action::convert, {two}, "png");
  ASSERT_EQ(pictures.items[0].status, Status::converted) << pictures.items[0].message;
  // Several pages go into a folder named after the PDF, and that folder is the one output
  // reported. The single page further down becomes a plain file beside its source instead.
  EXPECT_EQ(pictures.items[0].outputs, std::vector<std::string>{scratch / "report"});
  EXPECT_EQ(AppTests::listing(scratch / "report"), (std::vector<std::string>{"report-1.png", "report-2.png"}));
  // US Letter at 150 dpi, as pdftoppm -r 150 draws it.
  EXPECT_EQ(header(scratch / "report/report-2.png", "width"), "1275");
  // 11 inches × 150 = 1650 pixels high, and 8.5 × 150 = 1275 wide.
  EXPECT_EQ(header(scratch / "report/report-2.png", "height"), "1650");

  const auto single = run(Action::convert, {one}, "png");
  ASSERT_EQ(single.items[0].status, Status::converted) << single.items[0].message;
  EXPECT_EQ(single.items[0].outputs, std::vector<std::string>{scratch / "memo.png"});

  const auto text = run(Action::convert, {two}, "txt");
  ASSERT_EQ(text.items[0].status, Status::converted) << text.items[0].message;
  const auto content = AppTests::readText(scratch / "report.txt");
  EXPECT_NE(content.find("First page here"), std::string::npos) << content;
  EXPECT_LT(content.find("First page here"), content.find("Second page here"));
  // pdftotext reads the same words from the source.
  EXPECT_NE(mustRun({"pdftotext", two, "-"}).find("Second page here"), std::string::npos);
}

// "Explain First…" names each output as the conversion then names it: the same staged name, put
// in place by the same rule, given what the folder holds. A source's own name is never offered,
// a name taken is followed by its next free one, and a video kept at its smaller height is no
// "720p" one. Each case is predicted, then converted for real, and the names compared.
TEST_F(Conversions, ExplainFirstGivesTheNamesThenMade) {
  // Makes half a second of ffmpeg's test pattern at 10 frames a second. Pixel format yuv420p
  // halves the colour planes both ways, so width and height must be even.
  const auto video = [this](const std::string& name, const char* size) {
    mustRun({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
             std::string("testsrc=d=0.5:r=10:s=") + size, "-c:v", "libx264", "-pix_fmt", "yuv420p",
             scratch / name});
  };
  picture("pic1.png", 16, 16);
  picture("pic2.png", 16, 16);
  picture("a.png", 16, 16);
  picture("a.jpg", 16, 16);
  // Takes the name "pic1.pdf" before any conversion; the cases below have to work around it.
  AppTests::writeText(scratch / "pic1.pdf", "taken");
  AppTests::writeText(scratch / "notes.txt", "notes");
  // The dot in the name matters: treating ".1" as an extension would give "Trip 2024.zip".
  mkdir((scratch / "Trip 2024.1").c_str(), 0755);
  picture("Trip 2024.1/map.png", 16, 16);
  video("small.mp4", "640x360");
  video("tall.mp4", "128x800");
  // The cases share one folder and depend on their order, since each finds what the earlier ones
  // made. "pic1 2.pdf" from the second case is why the combined PDF later becomes "pic1 3.pdf",
  // and the folder zipped twice gets a 2 the second time.
  struct Case {
    const char* name;
    Action action;
    std::vector<std::string> sources;
    const char* suffix;
    std::vector<std::string> expected;  // the names, in the folder of the sources
  } cases[] = {
      {"PNG to PNG: never the sources' names", Action::convert, {"pic1.png", "pic2.png"}, "png",
       {"pic1 2.png", "pic2 2.png"}},
      {"a name taken: the next free one", Action::convert, {"pic1.png"}, "pdf", {"pic1 2.pdf"}},
      {"two sources wanting one name", Action::convert, {"a.png", "a.jpg"}, "webp",
       {"a 2.webp", "a.webp"}},
      {"a folder keeps its whole name", Action::convert, {"Trip 2024.1"}, "zip",
       {"Trip 2024.1.zip"}},
      {"and then finds it taken", Action::convert, {"Trip 2024.1"}, "zip", {"Trip 2024.1 2.zip"}},
      {"an archive of one file", Action::convert, {"notes.txt"}, "zip", {"notes.txt.zip"}},
      {"one PDF of several, its name taken", Action::combine, {"pic1.png", "pic2.png"}, "pdf",
       {"pic1 3.pdf"}},
      {"a video kept at 360 lines", Action::convert, {"small.mp4"}, "mp4+720p", {"small 2.mp4"}},
      {"a video brought down to 720 lines", Action::convert, {"tall.mp4"}, "mp4+720p",
       {"tall (720p).mp4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> paths;
    for (const auto& source : c.sources) paths.push_back(scratch / source);
    // The names have to be asked for before the conversion runs; afterwards they would be taken
    // and the next free ones would be offered.
    const auto entries = PaletteCatalogue::entries(paths, registry.targets(paths));
    const auto entry = std::find_if(entries.begin(), entries.end(),
                                    [&](const auto& e) { return e.suffix == c.suffix; });
    ASSERT_NE(entry, entries.end());
    std::vector<std::string> predicted = entry->outputNames;
    // Sorted so that the comparison does not depend on which source gets which name. A blank sorts
    // before a dot, so "a 2.webp" comes before "a.webp", as the expected lists are written.
    std::sort(predicted.begin(), predicted.end());
    EXPECT_EQ(predicted, c.expected);

    const auto reply = run(c.action, paths, c.suffix);
    std::vector<std::string> made;
    for (const auto& item : reply.items) {
      EXPECT_EQ(item.status, Status::converted) << item.message;
      for (const auto& output : item.outputs) {
        // A combined request repeats its one output for every source, so repeats are dropped
        // before the names are counted and compared.
        if (std::find(made.begin(), made.end(), output) == made.end()) made.push_back(output);
      }
    }
    std::vector<std::string> names;
    // Cuts the folder and the slash after it, leaving the bare name that the prediction uses.
    for (const auto& output : made) names.push_back(output.substr(scratch.path().size() + 1));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, predicted) << "the names predicted are the names made";
  }
  // The video kept at its height is as high as its source.
  const auto kept = mustRun({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                             "stream=height", "-of", "csv=p=0", scratch / "small 2.mp4"});
  // 360 is already below 720, so the height is kept and the name carries no "(720p)"; the 800-line
  // video is the one brought down.
  EXPECT_EQ(kept, "360\n");
}

TEST_F(Conversions, FoldersAndItemsIntoZip) {
  mkdir((scratch / "Trip").c_str(), 0755);
  mkdir((scratch / "Trip/Day 1").c_str(), 0755);
  AppTests::writeText(scratch / "Trip/Day 1/notes.txt", std::string(5000, 'n'));
  picture("Trip/map.png", 20, 20);
  ASSERT_EQ(symlink("/etc/passwd", (scratch / "Trip/outside").c_str()), 0);
  // Opening a pipe that nobody writes to would block the reader, so the archiver has to recognise
  // it by its type and leave it out.
  mkfifo((scratch / "Trip/pipe").c_str(), 0644);
  AppTests::writeText(scratch / "loose.txt", "loose");
  // Each entry keeps its file's modification time, as zip -r keeps it (unzip -Z -T reads it to
  // the second), not the moment of archiving.
  for (const auto& [path, time] : {std::pair{"Trip/Day 1/notes.txt", "2021-06-15 13:45:27"},
                                   std::pair{"Trip/map.png", "2019-01-02 03:04:05"},
                                   std::pair{"Trip/Day 1", "2020-02-02 02:02:02"}}) {
    // Done after everything is in place, because creating an entry in a folder changes that
    // folder's own modification time.
    mustRun({"touch", "-d", time, scratch / path});
  }

  const auto folder = run(Action::convert, {scratch / "Trip"}, "zip");
  ASSERT_EQ(folder.items[0].status, Status::converted) << folder.items[0].message;
  // Only the pipe is counted. The symbolic link is stored, so it is not among the files left out.
  EXPECT_EQ(folder.items[0].message, "1 special file was left out");
  const std::string zip = scratch / "Trip.zip";
  EXPECT_EQ(AppTests::runCommand({"unzip", "-tq", zip}).status, 0);
  // -Z1 prints bare names in the order stored: folders end in a slash and come before their
  // content, and the pipe does not appear.
  EXPECT_EQ(mustRun({"unzip", "-Z1", zip}),
            "Trip/\nTrip/Day 1/\nTrip/Day 1/notes.txt\nTrip/map.png\nTrip/outside\n");
  const std::string listed = mustRun({"unzip", "-Z", "-T", zip});
  for (const char* line : {"20200202.020202 Trip/Day 1/\n", "20210615.134527 Trip/Day 1/notes.txt\n",
                           "20190102.030405 Trip/map.png\n"}) {
    EXPECT_NE(listed.find(line), std::string::npos) << line << " in\n" << listed;
  }

  const auto combined = run(Action::combine, {scratch / "loose.txt", scratch / "Trip"}, "zip");
  ASSERT_EQ(combined.items.size(), 2u);
  // A combined zip has a fixed name, unlike a combined PDF, which is called after its first
  // source.
  EXPECT_EQ(combined.items[1].outputs, std::vector<std::string>{scratch / "Archive.zip"});
  EXPECT_EQ(mustRun({"unzip", "-Z1", scratch / "Archive.zip"}),
            "loose.txt\nTrip/\nTrip/Day 1/\nTrip/Day 1/notes.txt\nTrip/map.png\nTrip/outside\n");
  EXPECT_EQ(mustRun({"unzip", "-p", scratch / "Archive.zip", "loose.txt"}), "loose");

  const auto single = run(Action::convert, {scratch / "loose.txt"}, "zip");
  // A single file keeps its extension inside the new name.
  EXPECT_EQ(single.items[0].outputs, std::vector<std::string>{scratch / "loose.txt.zip"});
}

// Links are stored as links, whatever they point to, and never followed: what is outside the
// folder (or nowhere) is not read, a link to a folder is not entered, and unzip recreates each.
TEST_F(Conversions, LinksInAFolderAreStoredAsLinks) {
  mkdir((scratch / "Album").c_str(), 0755);
  mkdir((scratch / "Album/Prints").c_str(), 0755);
  AppTests::writeText(scratch / "Album/Prints/cover.txt", "cover");
  AppTests::writeText(scratch / "secret.txt", "outside the album");
  // Entries keep their permission bits: the ones expected below, whatever the umask.
  chmod((scratch / "Album").c_str(), 0755);
  chmod((scratch / "Album/Prints").c_str(), 0755);
  chmod((scratch / "Album/Prints/cover.txt").c_str(), 0644);
  struct Case {
    std::string name;
    std::string target;
  } const cases[] = {
      {"Album/to cover", "Prints/cover.txt"},   // inside the tree
      {"Album/to secret", "../secret.txt"},     // outside it
      {"Album/absolute", "/etc/hostname"},      // outside it, absolute
      {"Album/nowhere", "missing/file"},        // dangling
      {"Album/Prints again", "Prints"},         // a folder: never entered
  };
  // symlink() does not look at its target, so the dangling case can be made too. Relative targets
  // count from the folder that holds the link.
  for (const auto& c : cases) ASSERT_EQ(symlink(c.target.c_str(), (scratch / c.name).c_str()), 0);

  const auto reply = run(Action::convert, {scratch / "Album"}, "zip");
  ASSERT_EQ(reply.items[0].status, Status::converted) << reply.items[0].message;
  // Storing a link, even a dangling one, is not reported as something left out.
  EXPECT_EQ(reply.items[0].message, "");
  const std::string zip = scratch / "Album.zip";

  // python3's zipfile: made on Unix, link mode, the link's text as content.
  const std::string described = mustRun(
      {"python3", "-c",
       "import stat, sys, zipfile\n"
       "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
       "    mode = i.external_attr >> 16\n"
       "    kind = 'link' if stat.S_ISLNK(mode) else 'folder' if stat.S_ISDIR(mode) else 'file'\n"
       "    text = zipfile.ZipFile(sys.argv[1]).read(i).decode() if kind == 'link' else ''\n"
       "    print(i.filename, i.create_system, kind, oct(stat.S_IMODE(mode)), text, sep='|')\n",
       zip});
  // Fields are name, system (3 is Unix), kind, permissions and link text. Names are sorted within
  // each folder and a folder's content follows it at once, so "Prints/cover.txt" comes before
  // "Prints again", although a blank sorts before a slash in the full paths.
  EXPECT_EQ(described,
            "Album/|3|folder|0o755|\n"
            "Album/absolute|3|link|0o777|/etc/hostname\n"
            "Album/nowhere|3|link|0o777|missing/file\n"
            "Album/Prints/|3|folder|0o755|\n"
            "Album/Prints/cover.txt|3|file|0o644|\n"
            "Album/Prints again|3|link|0o777|Prints\n"
            "Album/to cover|3|link|0o777|Prints/cover.txt\n"
            "Album/to secret|3|link|0o777|../secret.txt\n");
  EXPECT_NE(mustRun({"unzip", "-Z", zip}).find("lrwxrwxrwx"), std::string::npos);

  // unzip puts the links back as links.
  const std::string out = scratch / "out";
  mkdir(out.c_str(), 0755);
  mustRun({"unzip", "-q", zip, "-d", out});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char text[256] = {};
    // readlink() does not end its text with a zero, so the length it returns is used to build the
    // string. On anything that is not a link it returns -1, which fails the check that follows.
    const ssize_t got = readlink((out + "/" + c.name).c_str(), text, sizeof text - 1);
    ASSERT_GT(got, 0);
    EXPECT_EQ(std::string(text, static_cast<std::size_t>(got)), c.target);
  }
  EXPECT_EQ(AppTests::readText(out + "/Album/Prints/cover.txt"), "cover");
}

// The archive is streamed into its file: a folder holding far more than the child may keep in
// memory is zipped with a peak resident size well below it (measured by /usr/bin/time).
TEST_F(Conversions, ZippingAFolderDoesNotHoldItInMemory) {
  mkdir((scratch / "Big").c_str(), 0755);
  mkdir((scratch / "stage").c_str(), 0700);
  // Random bytes do not compress, so the archive itself stays above 160 MiB; the repeated text
  // exercises the compressed path. Together they are 208 MiB of input.
  mustRun({"sh", "-c",
           "head -c 160M /dev/urandom > '" + scratch / "Big/random.bin" + "' && "
           "yes 'a line of text that compresses' | head -c 48M > '" + scratch / "Big/text.txt" + "'"});
  // Describes the task directly and starts the child without the engine, so that the measurement
  // covers one process and one task.
  TaskSpec task;
  task.inputs = {scratch / "Big"};
  task.suffix = "zip";
  task.destination = scratch.path();
  task.workspace = scratch / "stage";
  const std::string json = task.json().dump();
  // The task goes in on standard input and the child answers on descriptor 3. The order of the
  // redirections matters: 3>&1 first ties descriptor 3 to the captured output, and only then is
  // standard output discarded. The "sh" before the JSON fills $0, so the JSON is $1, the program
  // $2 and the file for the measurement $3.
  const auto ran = AppTests::runCommand(
      {"sh", "-c",
       "printf '%s' \"$1\" | /usr/bin/time -f %M -o \"$3\" \"$2\" --run-task archive 3>&1 >/dev/null",
       "sh", json, CORVALIN_APP_BINARY, scratch / "time.txt"});
  // Checked before the measurement is read, since time puts an extra line ahead of the number when
  // the command fails.
  ASSERT_EQ(ran.status, 0);
  EXPECT_NE(ran.output.find("\"outputs\":[\"Big.zip\"]"), std::string::npos) << ran.output;
  const long peakKiB = std::stol(AppTests::readText(scratch / "time.txt"));
  // About 73 MiB in a normal build (the process itself, and the compressible 48 MiB file read
  // whole to be deflated in one call); the address sanitizer's allocator and shadow memory add
  // about half (118 MiB measured). Holding the archive in memory would pass 400 MiB.
#if defined(__SANITIZE_ADDRESS__)
  const long bound = 192 * 1024;
#else
  // 96 MiB in KiB, the unit of %M: 98,304 against the 74,752 or so of a normal run.
  const long bound = 96 * 1024;
#endif
  EXPECT_LT(peakKiB, bound) << "the archive's 208 MiB passed through memory";
  // The archive is read from the workspace, not from the destination: moving it there is not part
  // of the child's task.
  EXPECT_EQ(AppTests::runCommand({"unzip", "-tq", scratch / "stage/Big.zip"}).status, 0);
}

TEST_F(Conversions, AnExistingOutputNameIsNeverTouched) {
  const auto png = picture("dunes.png", 30, 20);
  AppTests::writeText(scratch / "dunes.jpg", "mine, keep it");
  const auto reply = run(Action::convert, {png}, "jpg");
  ASSERT_EQ(reply.items[0].status, Status::converted) << reply.items[0].message;
  EXPECT_EQ(reply.items[0].outputs, std::vector<std::string>{scratch / "dunes 2.jpg"});
  EXPECT_EQ(AppTests::readText(scratch / "dunes.jpg"), "mine, keep it");
  EXPECT_EQ(header(scratch / "dunes 2.jpg", "width"), "30");
  // The full listing shows that the conversion added one file and left nothing else behind.
  EXPECT_EQ(AppTests::listing(scratch.path()), (std::vector<std::string>{"dunes 2.jpg", "dunes.jpg", "dunes.png"}));
}

// PNG chunk with its CRC.
std::string chunk(const std::string& type, const std::string& data) {
  // Most significant byte first, as PNG stores its numbers: 100,000 is 0x000186A0 and becomes 00
  // 01 86 A0.
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  // The CRC covers the type and the data but not the length, while the length counts the data
  // alone. An IEND chunk with no data therefore has length 0 and is 12 bytes in all.
  const std::string body = type + data;
  const auto crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  return be32(static_cast<std::uint32_t>(data.size())) + body + be32(crc);
}

TEST_F(Conversions, HostilePicturesFailAloneAndTheRestIsConverted) {
  const auto good = picture("good.png", 40, 30);
  const std::string whole = AppTests::readText(good);
  // Half of a real PNG: the signature and header are good, so the damage shows only once the
  // pixels are read.
  AppTests::writeText(scratch / "truncated.png", whole.substr(0, whole.size() / 2));
  // A PNG that declares 100,000 × 100,000 pixels (IHDR with a correct CRC) and a tiny IDAT.
  const std::string ihdr{"\x00\x01\x86\xa0\x00\x01\x86\xa0\x08\x02\x00\x00\x00", 13};
  // These strings are built with explicit lengths because they contain zero bytes, at which a
  // plain C string would end.
  AppTests::writeText(scratch / "bomb.png", std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) +
                                              chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) +
                                              chunk("IEND", ""));
  // JPEG start-of-image and a start-of-frame claiming 65,535 × 65,535, then nothing sensible.
  AppTests::writeText(scratch / "forged.jpg",
                      std::string("\xff\xd8\xff\xc0\x00\x11\x08\xff\xff\xff\xff\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 21) +
                          std::string(64, '\x55'));

  // The good picture stands third, with failures on both sides, so neither an earlier nor a later
  // failure may affect it.
  const auto reply = run(Action::convert,
                         {scratch / "truncated.png", scratch / "bomb.png", good, scratch / "forged.jpg"}, "jpg");
  ASSERT_EQ(reply.items.size(), 4u);
  EXPECT_EQ(reply.items[0].status, Status::failed);
  EXPECT_EQ(reply.items[1].status, Status::failed);
  EXPECT_NE(reply.items[1].message.find("too large"), std::string::npos) << reply.items[1].message;
  EXPECT_EQ(reply.items[2].status, Status::converted) << reply.items[2].message;
  EXPECT_EQ(reply.items[3].status, Status::failed);
  for (const auto& item : reply.items) {
    if (item.status == Status::failed) {
      // The part of the path after the last slash, for example "bomb.png", must appear in the
      // message.
      EXPECT_NE(item.message.find(item.path.substr(item.path.rfind('/') + 1)), std::string::npos)
          << "a failure names its file: " << item.message;
    }
  }
  // Only the good picture's output, and no staging folder.
  for (const auto& name : AppTests::listing(scratch.path())) EXPECT_EQ(name.find(".corvalin-"), std::string::npos) << name;
  EXPECT_TRUE(AppTests::exists(scratch / "good.jpg"));
  EXPECT_FALSE(AppTests::exists(scratch / "bomb.jpg"));
  EXPECT_FALSE(AppTests::exists(scratch / "truncated.jpg"));
}

TEST_F(Conversions, FiftyFilesComeBackInOneDone) {
  std::vector<std::string> paths;
  for (int i = 0; i < 50; ++i) paths.push_back(picture("p" + std::to_string(i) + ".png", 16, 16));
  // Does what run() does but keeps the id, which the count below needs, and passes a time limit of
  // its own for the larger batch.
  const std::string id = "R-" + std::to_string(++serial);
  engine->submit(Request(id, Action::convert, paths, std::string("webp"), true));
  const auto reply = replies.waitDone(id, 300);
  EXPECT_EQ(replies.count(id), 2u) << "accepted, then one done";
  ASSERT_EQ(reply.items.size(), 50u);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // Items come back in the order of the request, even though two workers may finish them in
    // another.
    EXPECT_EQ(reply.items[i].path, paths[i]);
    EXPECT_EQ(reply.items[i].status, Status::converted) << reply.items[i].message;
  }
}

TEST_F(Conversions, CancellingLeavesNoOutputAndNoTemporary) {
  std::vector<std::string> paths;
  // More pictures than the two workers can take at once, and large enough that some should still
  // be waiting or running when the cancel arrives.
  for (int i = 0; i < 6; ++i) paths.push_back(picture("c" + std::to_string(i) + ".png", 2000, 2000));
  const std::string id = "CANCEL";
  engine->submit(Request(id, Action::convert, paths, std::string("webp"), true));
  // Cancel as soon as the job shows up as running.
  for (int i = 0; i < 6000 && engine->jobs().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(engine->cancel(id));
  const auto reply = replies.waitDone(id);
  std::size_t cancelled = 0;
  // Pictures finished before the cancel may count as converted, so the exact number is left open:
  // at least one item must be cancelled, and no item may fail for another reason.
  for (const auto& item : reply.items) {
    if (item.status == Status::failed) {
      EXPECT_EQ(item.message, "cancelled");
      ++cancelled;
    }
  }
  EXPECT_GT(cancelled, 0u);
  for (const auto& name : AppTests::listing(scratch.path())) {
    EXPECT_EQ(name.find(".corvalin-"), std::string::npos) << name;
  }
  EXPECT_FALSE(engine->cancel(id)) << "the job has ended";
}

TEST_F(Conversions, WhatNoConverterMakesIsNotConvertedWithAReason) {
  AppTests::writeText(scratch / "song.mp3", "ID3");
  AppTests::writeText(scratch / "clip.mp4", "....");
  const auto png = picture("x.png", 10, 10);
  struct Case {
    std::string path;
    std::string suffix;
    std::string reason;
  } cases[] = {
      {scratch / "song.mp3", "docx", "Sound files cannot be converted to “docx”"},
      {scratch / "clip.mp4", "png", "Videos cannot be converted to “png”"},
      {png, "docx", "Pictures cannot be converted to “docx”"},
  };
  // A target nobody offers is answered as notConverted, which is kept apart from failed, the
  // status of a conversion that was tried and went wrong. The reason names the kind of file and
  // the suffix asked for.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto reply = run(Action::convert, {c.path}, c.suffix);
    EXPECT_EQ(reply.items[0].status, Status::notConverted);
    EXPECT_EQ(reply.items[0].message, c.reason);
  }
}

TEST_F(Conversions, AFolderThatCannotBeWrittenFailsWithTheReason) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  mkdir((scratch / "locked").c_str(), 0755);
  const auto png = picture("locked/x.png", 10, 10);
  // Made read-only after the picture is in it; the folder can still be entered and read, so only
  // writing the output can fail.
  chmod((scratch / "locked").c_str(), 0555);
  const auto reply = run(Action::convert, {png}, "jpg");
  EXPECT_EQ(reply.items[0].status, Status::failed);
  EXPECT_NE(reply.items[0].message.find("nothing can be written in the folder"), std::string::npos);
  // Put back because deleting the picture needs write permission on its folder.
  chmod((scratch / "locked").c_str(), 0755);
}

// Staging folders of a converter that died are removed by the next sweep; a live one's, and
// anything that is not plainly ours, are left alone.
TEST_F(Conversions, StagingFoldersOfADeadConverterAreSweptAndNothingElse) {
  // Not the folder given to the fixture's engine, so the count returned by sweep() below depends
  // on this test's records alone.
  const std::string records = state / "sweep-records";
  const std::string outside = scratch / "outside";
  mkdir(outside.c_str(), 0755);
  AppTests::writeText(outside + "/keep.txt", "keep");

  // A converter killed in the middle of its work: a staged file, a folder, a link to outside.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Outputs::Stage staged = Outputs::stage(scratch.path(), records);
    AppTests::writeText(staged.path() + "/half.webp", "half");
    mkdir((staged.path() + "/pages").c_str(), 0700);
    // On an error the child leaves through _exit, so it does not run the exit handlers or the
    // remaining tests of the parent it was copied from.
    if (symlink(outside.c_str(), (staged.path() + "/pages/out").c_str()) != 0) _exit(1);
    // SIGKILL cannot be caught, so the staged folder and its record both stay behind.
    raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Tells the intended kill apart from the child's own _exit(1), after which the fixture would be
  // incomplete.
  ASSERT_TRUE(WIFSIGNALED(status));
  std::string dead;
  for (const auto& name : AppTests::listing(scratch.path())) {
    // Done before the live stage exists: at this point just one name has the prefix, so it must be
    // the dead child's.
    if (name.rfind(".corvalin-", 0) == 0) dead = name;
  }
  ASSERT_FALSE(dead.empty());

  // A live converter's folder (held by this process).
  Outputs::Stage live = Outputs::stage(scratch.path(), records);
  AppTests::writeText(live.path() + "/busy.jpg", "busy");

  // Records that do not name a folder of their own: a folder named for another UUID, and a link
  // standing where the folder should be.
  const std::string uuidA = "0A0A0A0A-0000-4000-8000-00000000000A";
  const std::string uuidB = "0B0B0B0B-0000-4000-8000-00000000000B";
  const std::string uuidC = "0C0C0C0C-0000-4000-8000-00000000000C";
  const std::string foreign = scratch / (".corvalin-" + uuidB + ".tmp");
  mkdir(foreign.c_str(), 0700);
  AppTests::writeText(foreign + "/theirs.txt", "theirs");
  // The record is named for A but points at the folder of B, so the two do not belong together and
  // the folder must stay.
  AppTests::writeText(records + "/" + uuidA, foreign);
  const std::string link = scratch / (".corvalin-" + uuidC + ".tmp");
  ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
  // Here the record and the name do match; what gives it away is that the path is a link and not a
  // folder.
  AppTests::writeText(records + "/" + uuidC, link);

  // Three records are dealt with: the dead child's, A and C. The number counts records and not
  // folders, as just one folder is removed.
  EXPECT_EQ(Outputs::sweep(records), 3u);
  EXPECT_FALSE(AppTests::exists(scratch / dead)) << "the dead converter's folder is removed";
  EXPECT_EQ(AppTests::readText(live.path() + "/busy.jpg"), "busy");
  EXPECT_EQ(AppTests::readText(foreign + "/theirs.txt"), "theirs");
  EXPECT_EQ(AppTests::readText(link + "/keep.txt"), "keep") << "the link is neither followed nor removed";
  EXPECT_EQ(AppTests::readText(outside + "/keep.txt"), "keep");
  // Only the live record is left; and once the live stage ends, nothing.
  EXPECT_EQ(AppTests::listing(records).size(), 1u);
  // Copied first, because the stage is emptied on the next line.
  const std::string livePath = live.path();
  // Assigning an empty stage ends the live one, which removes both its folder and its record.
  live = Outputs::Stage();
  EXPECT_FALSE(AppTests::exists(livePath));
  EXPECT_TRUE(AppTests::listing(records).empty());
}

// The engine sweeps when it starts.
TEST_F(Conversions, TheEngineSweepsWhenItStarts) {
  // The same folder as in SetUp. The fixture's engine has already started by now, so the record
  // made below is new to it.
  const std::string records = state / "records";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Outputs::Stage staged = Outputs::stage(scratch.path(), records);
    raise(SIGKILL);
  }
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  // The dead child's record is still there while the first engine runs, so its removal below is
  // the work of the new one.
  ASSERT_EQ(AppTests::listing(records).size(), 1u);
  // The old engine is gone before the new one is built, so two never share the records folder.
  engine.reset();
  JobEngine::Options options;
  options.childExecutable = CORVALIN_APP_BINARY;
  options.recordsFolder = records;
  engine = std::make_unique<JobEngine>(registry, options, [this](const Reply& r) { replies.post(r); });
  // Checked straight after construction: the sweep has to be finished when the constructor
  // returns, not left to run later.
  EXPECT_TRUE(AppTests::listing(records).empty());
  for (const auto& name : AppTests::listing(scratch.path())) EXPECT_EQ(name.rfind(".corvalin-", 0), std::string::npos) << name;
}

}  // namespace
