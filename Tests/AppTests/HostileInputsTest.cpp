// SPDX-License-Identifier: GPL-3.0-or-later
// Files that try to reach outside themselves, through the real dispatch (the job engine, the real
// converters, each task in a child of the built corvalin-app): documents that link pictures on a
// listener of the suite's own and in a private folder, an HLS playlist and a concat list named
// like videos, an SVG that draws a private picture. The listener must see nothing, no private
// byte may reach an output, and each file's plain twin must still convert. Also the pictures only
// ImageMagick reads (ICO, BMP, PSD), made by ImageMagick's convert, which the task child may now
// decode.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "AppTests/Replies.h"
#include "AppTests/Scratch.h"
#include "CorvalinApp/Engines/OfficeEngine.h"
#include "CorvalinApp/Jobs/JobEngine.h"

namespace {

using namespace CorvalinApp;
using namespace CorvalinBase::RequestChannel;
using AppTests::mustRun;

// A TCP listener on 127.0.0.1 that counts the connections made to it.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("the listener could not start");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) {
          ++connections_;
          ::close(connection);
        }
      }
    });
  }
  ~Listener() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  [[nodiscard]] std::string url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
  }
  [[nodiscard]] int connections() const { return connections_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

using AppTests::Replies;

class HostileInputs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The office's slots and profiles live in the suite's own cache folder; the children inherit it.
    cache_ = new AppTests::Scratch();
    setenv("XDG_CACHE_HOME", cache_->path().c_str(), 1);
  }
  static void TearDownTestSuite() {
    if (auto office = OfficeEngine::find(std::max(1u, std::thread::hardware_concurrency()),
                                         cache_->path() + "/corvalin/office")) {
      office->stopAll();
    }
    delete cache_;
  }

  void SetUp() override {
    JobEngine::Options options;
    options.childExecutable = CORVALIN_APP_BINARY;
    options.workers = 2;
    options.recordsFolder = state / "records";
    registerBuiltInConverters(registry);
    engine = std::make_unique<JobEngine>(registry, options,
                                         [this](const Reply& r) { replies.post(r); });
    mustRun({"mkdir", "-p", files / "private"});
    // Pure red: any red in an output came from it.
    mustRun({"convert", "-size", "20x20", "xc:red", canary()});
  }

  Item run(const std::string& path, const std::string& suffix) {
    const std::string id = "H-" + std::to_string(++serial);
    engine->submit(Request(id, Action::convert, {path}, suffix, true));
    const Reply reply = replies.waitDone(id);
    if (reply.items.size() != 1) throw std::runtime_error("one item expected");
    return reply.items.front();
  }

  [[nodiscard]] std::string canary() const { return files / "private/canary.png"; }

  // A zip container of these entries, in this order, the first stored (as OpenDocument wants
  // its mimetype), made by Info-ZIP's zip.
  void zipUp(const std::string& path,
             const std::vector<std::pair<std::string, std::string>>& entries) {
    const std::string folder = state / ("zip-" + std::to_string(++serial));
    mustRun({"mkdir", "-p", folder});
    for (const auto& [name, text] : entries) {
      const auto slash = name.rfind('/');
      if (slash != std::string::npos) mustRun({"mkdir", "-p", folder + "/" + name.substr(0, slash)});
      AppTests::writeText(folder + "/" + name, text);
    }
    std::string script = "cd '" + folder + "' && zip -q -X -0 '" + path + "' '" +
                         entries.front().first + "'";
    for (std::size_t i = 1; i < entries.size(); ++i) {
      script += " && zip -q -X '" + path + "' '" + entries[i].first + "'";
    }
    mustRun({"sh", "-c", script});
  }

  AppTests::Scratch files;
  AppTests::Scratch state;
  Registry registry;
  Replies replies;
  std::unique_ptr<JobEngine> engine;
  int serial = 0;
  static AppTests::Scratch* cache_;
};

AppTests::Scratch* HostileInputs::cache_ = nullptr;

std::string odtWithPicture(const std::string& href) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" xmlns:xlink="http://www.w3.org/1999/xlink" xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" office:version="1.2"><office:body><office:text><text:p>Words before the picture.<draw:frame draw:name="p" text:anchor-type="as-char" svg:width="2cm" svg:height="2cm"><draw:image xlink:href=")" +
         href + R"(" xlink:type="simple" xlink:show="embed" xlink:actuate="onLoad"/></draw:frame></text:p></office:text></office:body></office:document-content>)";
}

const char* const odtManifest = R"(<?xml version="1.0" encoding="UTF-8"?>
<manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0" manifest:version="1.2"><manifest:file-entry manifest:full-path="/" manifest:media-type="application/vnd.oasis.opendocument.text"/><manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/></manifest:manifest>)";

std::vector<std::pair<std::string, std::string>> docxWithExternalPicture(const std::string& target) {
  const std::string types = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>)";
  const std::string rels = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>)";
  const std::string documentRels = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId5" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target=")" +
                                   target + R"(" TargetMode="External"/></Relationships>)";
  const std::string document = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing" xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:pic="http://schemas.openxmlformats.org/drawingml/2006/picture"><w:body><w:p><w:r><w:t>Words before the picture.</w:t></w:r><w:r><w:drawing><wp:inline><wp:extent cx="914400" cy="914400"/><wp:docPr id="1" name="p"/><a:graphic><a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/picture"><pic:pic><pic:nvPicPr><pic:cNvPr id="1" name="p"/><pic:cNvPicPr/></pic:nvPicPr><pic:blipFill><a:blip r:link="rId5"/><a:stretch><a:fillRect/></a:stretch></pic:blipFill><pic:spPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="914400" cy="914400"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom></pic:spPr></pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r></w:p></w:body></w:document>)";
  return {{"[Content_Types].xml", types},
          {"_rels/.rels", rels},
          {"word/document.xml", document},
          {"word/_rels/document.xml.rels", documentRels}};
}

std::string rtfWithPictureField(const std::string& url) {
  return "{\\rtf1\\ansi{\\fonttbl\\f0 Times;}\\f0 Words before the picture. "
         "{\\field{\\*\\fldinst INCLUDEPICTURE \"" + url + "\" \\\\d}{\\fldrslt}}\\par}";
}

// Each document links a picture on the listener or in the private folder. It converts to a PDF
// that has its words and no picture at all (pdfimages), and nothing was fetched.
TEST_F(HostileInputs, DocumentsThatLinkOutConvertWithoutFetchingAnything) {
  const Listener listener;
  const std::string privateUrl = "file://" + canary();
  zipUp(files / "remote picture.odt", {{"mimetype", "application/vnd.oasis.opendocument.text"},
                                       {"content.xml", odtWithPicture(listener.url("odt.png"))},
                                       {"META-INF/manifest.xml", odtManifest}});
  zipUp(files / "private picture.odt", {{"mimetype", "application/vnd.oasis.opendocument.text"},
                                        {"content.xml", odtWithPicture(privateUrl)},
                                        {"META-INF/manifest.xml", odtManifest}});
  zipUp(files / "external picture.docx", docxWithExternalPicture(listener.url("docx.png")));
  zipUp(files / "private external picture.docx", docxWithExternalPicture(privateUrl));
  AppTests::writeText(files / "remote picture.html",
                      "<html><body><p>Words before the picture.<img src=\"" +
                          listener.url("html.png") + "\" width=\"40\" height=\"40\"><img src=\"" +
                          privateUrl + "\" width=\"40\" height=\"40\"></p></body></html>");
  AppTests::writeText(files / "picture field.rtf", rtfWithPictureField(listener.url("rtf.png")));
  for (const char* name : {"remote picture.odt", "private picture.odt", "external picture.docx",
                           "private external picture.docx", "remote picture.html",
                           "picture field.rtf"}) {
    SCOPED_TRACE(name);
    const Item item = run(files / name, "pdf");
    ASSERT_EQ(item.status, Status::converted) << item.message;
    ASSERT_EQ(item.outputs.size(), 1u);
    EXPECT_NE(mustRun({"pdftotext", item.outputs.front(), "-"}).find("Words before the picture"),
              std::string::npos);
    // pdfimages -list prints two header lines, then one line per picture.
    const auto pictures = mustRun({"pdfimages", "-list", item.outputs.front()});
    EXPECT_EQ(std::count(pictures.begin(), pictures.end(), '\n'), 2) << pictures;
    EXPECT_EQ(listener.connections(), 0);
  }
}

// LibreOffice's RTF reader loads the picture of an INCLUDEPICTURE field from a local path by
// itself, whatever the profile says: only the office's confinement to its own folders
// (confinedFolders) keeps the private picture out of the PDF.
TEST_F(HostileInputs, APictureFieldCannotReadAPrivateFile) {
  AppTests::writeText(files / "private field.rtf", rtfWithPictureField("file://" + canary()));
  const Item item = run(files / "private field.rtf", "pdf");
  ASSERT_EQ(item.status, Status::converted) << item.message;
  const auto pictures = mustRun({"pdfimages", "-list", item.outputs.at(0)});
  EXPECT_EQ(std::count(pictures.begin(), pictures.end(), '\n'), 2) << pictures;
}

// The office works on a link or copy of the document in its inbox and leaves the inbox and
// outbox empty; the profile carries the settings that refuse macros and links.
TEST_F(HostileInputs, TheOfficeKeepsNothingInItsInboxAndItsProfileRefusesLinksAndMacros) {
  AppTests::writeText(files / "plain.rtf", "{\\rtf1\\ansi Plain words.\\par}");
  const Item item = run(files / "plain.rtf", "pdf");
  ASSERT_EQ(item.status, Status::converted) << item.message;
  const std::string root = cache_->path() + "/corvalin/office";
  OfficeEngine::Settings settings;
  settings.profileRoot = root;
  settings.workers = 2;
  const OfficeEngine office(settings);
  bool sawProfile = false;
  for (std::size_t slot = 0; slot < 2; ++slot) {
    const auto folders = office.confinedFolders(slot);
    ASSERT_EQ(folders.read.size(), 1u);
    ASSERT_FALSE(folders.readWrite.empty());
    if (AppTests::exists(folders.read.front())) {
      EXPECT_TRUE(AppTests::listing(folders.read.front()).empty());
      EXPECT_TRUE(AppTests::listing(folders.readWrite.front()).empty());
    }
    const std::string settings = folders.readWrite[1] + "/user/registrymodifications.xcu";
    if (!AppTests::exists(settings)) continue;
    sawProfile = true;
    const std::string text = AppTests::readText(settings);
    for (const char* expected :
         {R"(<prop oor:name="BlockUntrustedRefererLinks" oor:op="fuse"><value>true</value>)",
          R"(<prop oor:name="DisableMacrosExecution" oor:op="fuse"><value>true</value>)",
          R"(<prop oor:name="MacroSecurityLevel" oor:op="fuse"><value>3</value>)"}) {
      EXPECT_NE(text.find(expected), std::string::npos) << expected;
    }
  }
  EXPECT_TRUE(sawProfile);
}

// A playlist and a concat list, named like videos, point at a real video beside them, at a
// private file and at the listener: each is refused for what FFmpeg reads it as, before anything
// is opened; the real video beside them converts.
TEST_F(HostileInputs, PlaylistsAndListsNamedLikeVideosAreRefused) {
  const Listener listener;
  mustRun({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc=d=1:s=64x48:r=10",
           "-c:v", "mpeg4", "-y", files / "real.mp4"});
  AppTests::writeText(files / "clip.mp4", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" +
                                              files / "real.mp4" + "\n#EXTINF:1,\n" +
                                              listener.url("a.ts") + "\n#EXTINF:1,\n" + canary() +
                                              "\n#EXT-X-ENDLIST\n");
  AppTests::writeText(files / "list.mkv", "ffconcat version 1.0\nfile '" + files / "real.mp4" +
                                              "'\nfile '" + canary() + "'\n");
  struct Case {
    const char* name;
    const char* format;
  } const cases[] = {{"clip.mp4", "hls"}, {"list.mkv", "concat"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Item item = run(files / c.name, "mkv");
    EXPECT_EQ(item.status, Status::notConverted) << item.message;
    EXPECT_EQ(item.message, "FFmpeg reads this file as “" + std::string(c.format) +
                                "”, not as a video or sound: playlists and lists of other files "
                                "are not opened");
    EXPECT_TRUE(item.outputs.empty());
  }
  EXPECT_EQ(listener.connections(), 0);
  const Item real = run(files / "real.mp4", "mkv");
  ASSERT_EQ(real.status, Status::converted) << real.message;
  EXPECT_EQ(real.outputs, std::vector<std::string>{files / "real.mkv"});
}

// An SVG whose pictures are a private file (by address, and beside it by relative name) and the
// listener is drawn without them; its twin with a red square of its own stays red.
TEST_F(HostileInputs, AnSvgIsDrawnWithoutWhatItNamesOutside) {
  const Listener listener;
  auto svg = [](const std::string& inside) {
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
           "width=\"40\" height=\"40\"><rect width=\"40\" height=\"40\" fill=\"white\"/>" +
           inside + "</svg>";
  };
  auto image = [](const std::string& href) {
    return "<image xlink:href=\"" + href + "\" x=\"0\" y=\"0\" width=\"40\" height=\"40\"/>";
  };
  AppTests::writeText(files / "absolute.svg", svg(image("file://" + canary())));
  AppTests::writeText(files / "beside.svg", svg(image("private/canary.png")));
  AppTests::writeText(files / "remote.svg", svg(image(listener.url("svg.png"))));
  AppTests::writeText(files / "own.svg", svg("<rect width=\"40\" height=\"40\" fill=\"red\"/>"));
  struct Case {
    const char* name;
    const char* pixel;
  } const cases[] = {
      {"absolute.svg", "255 255 255 255 \n"},
      {"beside.svg", "255 255 255 255 \n"},
      {"remote.svg", "255 255 255 255 \n"},
      {"own.svg", "255 0 0 255 \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Item item = run(files / c.name, "png");
    ASSERT_EQ(item.status, Status::converted) << item.message;
    ASSERT_EQ(item.outputs.size(), 1u);
    EXPECT_EQ(mustRun({"vips", "getpoint", item.outputs.front(), "20", "20"}), c.pixel);
  }
  EXPECT_EQ(listener.connections(), 0);
}

// Pictures libvips reads only through ImageMagick convert in the task child.
TEST_F(HostileInputs, IcoBmpAndPsdConvertToPng) {
  for (const char* name : {"icon.ico", "bitmap.bmp", "layers.psd"}) {
    SCOPED_TRACE(name);
    mustRun({"convert", "-size", "24x16", "gradient:red-blue", files / name});
    const Item item = run(files / name, "png");
    ASSERT_EQ(item.status, Status::converted) << item.message;
    ASSERT_EQ(item.outputs.size(), 1u);
    EXPECT_EQ(mustRun({"vipsheader", "-f", "width", item.outputs.front()}), "24\n");
    EXPECT_EQ(mustRun({"vipsheader", "-f", "height", item.outputs.front()}), "16\n");
  }
}

}  // namespace
