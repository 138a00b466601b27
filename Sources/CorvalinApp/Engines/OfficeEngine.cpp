// SPDX-License-Identifier: GPL-3.0-or-later
#include "CorvalinText/Translation.h"
#include "CorvalinApp/Engines/OfficeEngine.h"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "CorvalinApp/Process/ChildProcess.h"
#include "CorvalinApp/Process/EngineProcess.h"
#include "CorvalinApp/Engines/EngineFiles.h"
#include "CorvalinApp/Engines/Engines.h"
#include "CorvalinApp/Engines/OfficeWorkerScript.h"
#include "CorvalinBase/FileOps.h"

namespace CorvalinApp {
namespace {

using Clock = std::chrono::steady_clock;

std::string defaultProfileRoot() {
  return std::string(g_get_user_cache_dir()) + "/corvalin/office";
}

std::string lowerExtension(const std::string& path) {
  const auto dot = path.rfind('.');
  if (dot == std::string::npos) return {};
  std::string extension = path.substr(dot + 1);
  for (char& c : extension) c = static_cast<char>(g_ascii_tolower(c));
  return extension;
}

bool isPDF(const std::string& path) { return lowerExtension(path) == "pdf"; }

// The import filter a document is opened with, where LibreOffice's own detection is not what a
// conversion wants: a PDF through its import into Writer; a web page as a Writer document, which
// saves as Word and as text (the web editor saves only as HTML, text of its own and PDF).
std::optional<std::string> importFilter(const std::string& document) {
  const std::string extension = lowerExtension(document);
  if (extension == "pdf") return "writer_pdf_import";
  if (extension == "html" || extension == "htm" || extension == "xhtml") return "HTML (StarWriter)";
  return std::nullopt;
}

std::string secondsText(std::chrono::milliseconds limit) {
  return std::to_string((limit.count() + 999) / 1000);
}

std::string parentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

using EngineFiles::lastLine;

// The office's answer that the target is made from another format, which is to be made first.
struct Via {
  std::string format;
};

// --convert-to argument of the one-shot path for a target.
std::string convertToArgument(std::string_view target) {
  if (target == "docx") return "docx:MS Word 2007 XML";
  if (target == "txt") return "txt:Text (encoded):UTF8,LF";
  return std::string(target);
}

// Removes everything inside a folder (links as links), and makes it where it is missing.
void emptyFolder(const std::string& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    std::error_code ignored;
    std::filesystem::remove_all(entry.path(), ignored);
  }
}

// The name a document gets in the inbox: fixed, with the source's extension when it is a plain
// one, since LibreOffice's type detection reads it.
std::string inboxName(const std::string& source) {
  const auto slash = source.rfind('/');
  const std::string name = slash == std::string::npos ? source : source.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name.size() - dot > 12) return "document";
  const std::string extension = name.substr(dot + 1);
  const bool plain = !extension.empty() && std::all_of(extension.begin(), extension.end(), [](char c) {
    return g_ascii_isalnum(c);
  });
  return plain ? "document." + extension : "document";
}

// A slot's inbox holding one document and its outbox the one result, both emptied when the
// conversion starts and again when it ends, however it ends.
class Tray {
 public:
  Tray(const OfficeEngine::Slot& slot, const std::string& source, std::string_view target);
  ~Tray() {
    emptyFolder(inbox_);
    emptyFolder(outbox_);
  }
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;
  [[nodiscard]] const std::string& document() const { return document_; }
  [[nodiscard]] const std::string& result() const { return result_; }
  // Moves the result out to output (which must not exist): a rename, or a copy onto another
  // file system.
  void release(const std::string& output) const;

 private:
  std::string inbox_;
  std::string outbox_;
  std::string document_;
  std::string result_;
};

bool processAlive(pid_t pid) {
  // The keeper is nobody's child once started, and where the init process reaps slowly (a
  // container) it may stay a zombie for a while: that counts as ended.
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

int connectTo(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Exchange {
  enum Status { answered, timedOut, cancelled, closed } status = closed;
  std::string line;
};

// Sends the request and reads one answer line, bounded by the deadline and the cancel flag.
Exchange exchange(int fd, const std::string& request, Clock::time_point deadline,
                  const std::atomic<bool>* cancel) {
  Exchange result;
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t wrote = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return result;
    sent += static_cast<std::size_t>(wrote);
  }
  char buffer[4096];
  for (;;) {
    if (const auto newline = result.line.find('\n'); newline != std::string::npos) {
      result.line.resize(newline);
      result.status = Exchange::answered;
      return result;
    }
    if (cancel != nullptr && cancel->load()) {
      result.status = Exchange::cancelled;
      return result;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      result.status = Exchange::timedOut;
      return result;
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, 100)));
    if (ready <= 0) continue;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || result.line.size() > (1u << 20)) {
      result.status = Exchange::closed;
      return result;
    }
    result.line.append(buffer, static_cast<std::size_t>(got));
  }
}

// Kills the keeper's whole session (the keeper and its office) and forgets it.
void stopKeeper(const std::string& pidFile, const std::string& socketPath) {
  std::ifstream in(pidFile);
  long pid = 0;
  if (in >> pid && pid > 1) {
    ::kill(static_cast<pid_t>(-pid), SIGKILL);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  ::unlink(pidFile.c_str());
  ::unlink(socketPath.c_str());
}

}  // namespace

// A slot held for one conversion: its folder, and the lock that keeps every other thread and
// process out of it until release.
class OfficeEngine::Slot {
 public:
  Slot(std::string folder, int lock) : folder_(std::move(folder)), lock_(lock) {}
  ~Slot() {
    if (lock_ >= 0) ::close(lock_);  // closing the description drops the flock
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  const std::string& folder() const { return folder_; }
  std::string profile() const { return profileOf(folder_); }
  std::string inbox() const { return inboxOf(folder_); }
  std::string outbox() const { return outboxOf(folder_); }
  std::string home() const { return homeOf(folder_); }
  std::string socket() const { return home() + "/keeper.socket"; }
  std::string pidFile() const { return folder_ + "/keeper.pid"; }

  static std::string profileOf(const std::string& folder) { return folder + "/profile"; }
  static std::string inboxOf(const std::string& folder) { return folder + "/inbox"; }
  static std::string outboxOf(const std::string& folder) { return folder + "/outbox"; }
  static std::string homeOf(const std::string& folder) { return folder + "/home"; }

 private:
  std::string folder_;
  int lock_;
};

namespace {

// The office program itself beside the launcher script that `soffice` is: the script's splash
// starter makes its pipe in /tmp, which a confined office may not write.
std::string officeProgram(const std::string& soffice) {
  char* real = ::realpath(soffice.c_str(), nullptr);
  if (real == nullptr) return soffice;
  std::string program = parentOf(real) + "/soffice.bin";
  std::free(real);
  return ::access(program.c_str(), X_OK) == 0 ? program : soffice;
}

// Where the office makes its pipes when it may not ask whether /tmp can be written (its
// confinement refuses the question): its working folder, the slot's own home, named by a short
// relative path since a socket's path holds 107 bytes.
constexpr const char* pipeFolderSetting = "OSL_SOCKET_PATH=.";

Tray::Tray(const OfficeEngine::Slot& slot, const std::string& source, std::string_view target)
    : inbox_(slot.inbox()), outbox_(slot.outbox()) {
  emptyFolder(inbox_);
  emptyFolder(outbox_);
  document_ = inbox_ + "/" + inboxName(source);
  result_ = outbox_ + "/result." + std::string(target);
  // The same file under a second name costs nothing; across file systems, or where the kernel
  // refuses a link to a file of someone else's, it is a copy.
  if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, document_.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    try {
      CorvalinBase::FileOps::cloneOrCopy(source, document_);
    } catch (const std::exception& error) {
      throw OfficeError::failed("cannot hand the document to the office: " +
                                std::string(error.what()));
    }
  }
}

constexpr std::string_view profileHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<oor:items xmlns:oor=\"http://openoffice.org/2001/registry\" "
    "xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n";
constexpr std::string_view profileTail = "</oor:items>";

// The item line that sets one of our settings, up to the value: every line the office wrote
// for the same setting starts alike, and is replaced.
std::string settingKey(std::string_view line) {
  const auto value = line.find("<value>");
  return std::string(line.substr(0, value == std::string_view::npos ? 0 : value));
}

// Makes a slot's folders and writes the office's settings into its profile's
// registrymodifications.xcu, keeping every other line the office wrote there (one item a line).
void prepareSlot(const OfficeEngine::Slot& slot) {
  std::error_code ignored;
  for (const auto& folder : {slot.inbox(), slot.outbox(), slot.home(), slot.profile() + "/user"}) {
    std::filesystem::create_directories(folder, ignored);
  }
  const std::string path = slot.profile() + "/user/registrymodifications.xcu";
  const auto ours = OfficeEngine::profileSettings();
  std::vector<std::string> keys;
  for (const auto& line : ours) keys.push_back(settingKey(line));
  std::string text(profileHead);
  std::ifstream existing(path);
  std::string line;
  std::size_t kept = 0;
  while (std::getline(existing, line) && kept < (std::size_t{32} << 20)) {
    if (!line.starts_with("<item ")) continue;
    if (std::find(keys.begin(), keys.end(), settingKey(line)) != keys.end()) continue;
    kept += line.size();
    text += line;
    text += '\n';
  }
  for (const auto& setting : ours) {
    text += setting;
    text += '\n';
  }
  text += profileTail;
  text += '\n';
  try {
    CorvalinBase::FileOps::durableWrite(text, path);
  } catch (const std::exception& error) {
    throw OfficeError::failed("cannot write the office's settings: " + std::string(error.what()));
  }
}

void Tray::release(const std::string& output) const {
  try {
    try {
      CorvalinBase::FileOps::renameExclusive(result_, output);
    } catch (const CorvalinBase::FileOps::Error& error) {
      if (error.code() != EXDEV) throw;
      CorvalinBase::FileOps::cloneOrCopy(result_, output);
    }
  } catch (const std::exception& error) {
    throw OfficeError::failed(error.what());
  }
}

// Takes the first free slot, waiting (and watching the cancel flag) while all are busy.
std::unique_ptr<OfficeEngine::Slot> takeSlot(const std::string& root, std::size_t workers,
                                             const std::atomic<bool>* cancel);

}  // namespace


namespace {

std::unique_ptr<OfficeEngine::Slot> takeSlot(const std::string& root, std::size_t workers,
                                             const std::atomic<bool>* cancel) {
  std::error_code ignored;
  for (;;) {
    for (std::size_t i = 0; i < workers; ++i) {
      const std::string folder = root + "/worker-" + std::to_string(i + 1);
      std::filesystem::create_directories(folder, ignored);
      const int lock = ::open((folder + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (lock < 0) throw OfficeError::failed("cannot open the lock of " + folder);
      if (flock(lock, LOCK_EX | LOCK_NB) == 0) {
        return std::make_unique<OfficeEngine::Slot>(folder, lock);
      }
      ::close(lock);
    }
    if (cancel != nullptr && cancel->load()) throw OfficeError::cancelled();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

std::string OfficeError::describe(Kind kind, const std::string& payload) {
  switch (kind) {
    case Kind::notConvertible:
      return payload;
    case Kind::unreadable:
      return "LibreOffice cannot open this file";
    case Kind::failed:
      return "LibreOffice failed: " + payload;
    case Kind::cancelled:
      return "The conversion was cancelled";
    case Kind::timedOut:
      return "LibreOffice took longer than " + payload + " s on this document";
  }
  return {};
}

OfficeEngine::OfficeEngine(Settings settings) : settings_(std::move(settings)) {
  if (settings_.profileRoot.empty()) settings_.profileRoot = defaultProfileRoot();
  if (settings_.workers == 0) settings_.workers = 1;
}

const std::vector<std::pair<std::string, std::string>>& OfficeEngine::documentTargets() {
  static const std::vector<std::pair<std::string, std::string>> list = {
      {"pdf", "PDF"},   {"docx", "Word"}, {"txt", N_("Text")},  {"odt", N_("OpenDocument text")},
      {"rtf", N_("Rich Text")}, {"ods", N_("OpenDocument spreadsheet")},
      {"xlsx", N_("Excel workbook")},
      {"csv", "CSV"},   {"pptx", "PowerPoint"}, {"odp", N_("OpenDocument presentation")},
  };
  return list;
}

const std::vector<std::pair<std::string, std::string>>& OfficeEngine::pdfTargets() {
  static const std::vector<std::pair<std::string, std::string>> list = {{"docx", "Word"}};
  return list;
}

std::unique_ptr<OfficeEngine> OfficeEngine::find(std::size_t workers, std::string profileRoot) {
  const auto found = Engines::detect();
  if (!found.soffice) return nullptr;
  Settings settings;
  settings.soffice = *found.soffice;
  settings.python = found.python;
  settings.qpdf = found.qpdf;
  settings.workers = workers;
  settings.profileRoot = std::move(profileRoot);
  return std::make_unique<OfficeEngine>(std::move(settings));
}

void OfficeEngine::stopAll() {
  for (std::size_t i = 0; i < settings_.workers; ++i) {
    const std::string folder = settings_.profileRoot + "/worker-" + std::to_string(i + 1);
    const int lock = ::open((folder + "/lock").c_str(), O_RDWR | O_CLOEXEC);
    if (lock < 0) continue;
    if (flock(lock, LOCK_EX) == 0) {
      Slot slot(folder, lock);
      stopKeeper(slot.pidFile(), slot.socket());
    } else {
      ::close(lock);
    }
  }
}

void OfficeEngine::convert(const std::string& source, std::string_view target,
                           const std::string& output, const Control& control) {
  std::string via;
  {
    const auto slot = takeSlot(settings_.profileRoot, settings_.workers, control.cancel);
    const Tray tray(*slot, source, target);
    try {
      if (keepsWarm()) {
        convertWarm(*slot, tray.document(), target, tray.result(), control);
      } else {
        convertCold(*slot, tray.document(), target, tray.result(), control);
      }
      tray.release(output);
      return;
    } catch (const Via& through) {
      via = through.format;
    } catch (const OfficeError& error) {
      // Without the keeper nobody says which documents go through a PDF to become Word
      // documents: one that soffice cannot save as Word is tried that way.
      if (keepsWarm() || error.kind() != OfficeError::Kind::unreadable || target != "docx" ||
          isPDF(source)) {
        throw;
      }
      via = "pdf";
    }
  }
  // Made from another format, converted first beside the output (the slot is free meanwhile).
  if (via == target || (via != "html" && via != "pdf")) {
    throw OfficeError::failed("the office asked for a way through “" + via + "”");
  }
  const EngineFiles::ScratchFolder scratch(parentOf(output), ".corvalin-office-",
                                           OfficeError::failed);
  const std::string middle = scratch.path() + "/document." + via;
  convert(source, via, middle, control);
  convert(middle, target, output, control);
}

std::vector<std::string> OfficeEngine::profileSettings() {
  auto item = [](std::string_view path, std::string_view name, std::string_view value) {
    return "<item oor:path=\"" + std::string(path) + "\"><prop oor:name=\"" + std::string(name) +
           "\" oor:op=\"fuse\"><value>" + std::string(value) + "</value></prop></item>";
  };
  constexpr std::string_view scripting = "/org.openoffice.Office.Common/Security/Scripting";
  return {
      // "Very high": only macros from trusted places, of which there are none; and none at all.
      item(scripting, "MacroSecurityLevel", "3"),
      item(scripting, "DisableMacrosExecution", "true"),
      // A link a document makes (picture, frame, section, external relationship) is followed
      // only when the document comes from a trusted place; the profile lists none.
      item(scripting, "BlockUntrustedRefererLinks", "true"),
      // Links of a document are never updated: Writer's "never" is 0, Calc's is 1.
      item("/org.openoffice.Office.Writer/Content/Update", "Link", "0"),
      item("/org.openoffice.Office.Calc/Content/Update", "Link", "1"),
  };
}

OfficeEngine::Folders OfficeEngine::foldersOf(const std::string& folder) {
  return {{Slot::inboxOf(folder)},
          {Slot::outboxOf(folder), Slot::profileOf(folder), Slot::homeOf(folder)}};
}

OfficeEngine::Folders OfficeEngine::confinedFolders(std::size_t slot) const {
  return foldersOf(settings_.profileRoot + "/worker-" + std::to_string(slot + 1));
}

void OfficeEngine::convertWarm(Slot& slot, const std::string& document, std::string_view target,
                               const std::string& result, const Control& control) {
  nlohmann::json request = {{"source", document}, {"output", result}, {"target", target}};
  if (const auto filter = importFilter(document)) request["infilter"] = *filter;
  int connection = connectTo(slot.socket());
  if (connection < 0) {
    stopKeeper(slot.pidFile(), slot.socket());
    startKeeper(slot, control);
    connection = connectTo(slot.socket());
    if (connection < 0) throw OfficeError::failed("the office did not start");
  }
  const auto answerLine = exchange(connection, request.dump() + "\n",
                                   Clock::now() + settings_.timeLimit, control.cancel);
  ::close(connection);
  if (answerLine.status == Exchange::cancelled) {
    // The office would go on with the document nobody wants any more and hold up the next one.
    stopKeeper(slot.pidFile(), slot.socket());
    throw OfficeError::cancelled();
  }
  if (answerLine.status == Exchange::timedOut) {
    stopKeeper(slot.pidFile(), slot.socket());
    throw OfficeError::timedOut(secondsText(settings_.timeLimit));
  }
  const auto answer = nlohmann::json::parse(answerLine.line, nullptr, false);
  if (!answer.is_object()) {
    stopKeeper(slot.pidFile(), slot.socket());
    throw OfficeError::failed("the office ended while converting");
  }
  if (answer.value("ok", false) != true) {
    if (const auto via = answer.find("via"); via != answer.end() && via->is_string()) {
      throw Via{via->get<std::string>()};
    }
    const std::string error = answer.value("error", std::string("no message"));
    if (answer.value("notConvertible", false)) throw OfficeError::notConvertible(error);
    if (error == "LibreOffice cannot open this file") throw OfficeError::unreadable();
    throw OfficeError::failed(error);
  }
  struct stat status {};
  if (::lstat(result.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size == 0) {
    throw OfficeError::failed("it wrote no output");
  }
}

void OfficeEngine::startKeeper(Slot& slot, const Control& control) {
  prepareSlot(slot);
  static std::atomic<unsigned> started{0};
  const std::string pipe = "corvalin-office-" + std::to_string(getpid()) + "-" +
                           std::to_string(++started);
  const std::vector<std::string> argv = {*settings_.python,
                                         "-I",
                                         "-c",
                                         std::string(officeWorkerScript),
                                         officeProgram(settings_.soffice),
                                         slot.profile(),
                                         pipe,
                                         slot.socket(),
                                         std::to_string(settings_.keeperIdle.count()),
                                         slot.inbox(),
                                         slot.outbox(),
                                         slot.home()};
  // The keeper serves the documents of many tasks, so it outlives the one that started it, but
  // not the converter: a detached child. Its limits are its own, not the starting task's.
  ChildOptions options;
  options.argv = argv;
  options.detached = true;
  options.limits.addressSpaceBytes = settings_.addressSpaceBytes;
  options.environmentSet = {pipeFolderSetting};
  options.workingFolder = slot.home();
  // Confined once to its slot: what it serves is only ever in the inbox.
  const Folders folders = foldersOf(slot.folder());
  options.confinement.emplace();
  options.confinement->readable = folders.read;
  options.confinement->writable = folders.readWrite;
  options.confinement->unixSockets = true;
  options.confinement->writeQuestions = false;
  pid_t keeper = -1;
  try {
    keeper = Child::start(options).release();
  } catch (const std::exception& error) {
    throw OfficeError::failed("cannot start the office keeper: " + std::string(error.what()));
  }
  CorvalinBase::FileOps::durableWrite(std::to_string(keeper) + "\n", slot.pidFile());
  // The keeper opens its socket once the office answers on its pipe.
  const auto deadline = Clock::now() + settings_.startLimit;
  while (Clock::now() < deadline) {
    if (control.cancel != nullptr && control.cancel->load()) throw OfficeError::cancelled();
    const int probe = connectTo(slot.socket());
    if (probe >= 0) {
      ::close(probe);
      return;
    }
    if (!processAlive(keeper)) throw OfficeError::failed("the office did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stopKeeper(slot.pidFile(), slot.socket());
  throw OfficeError::failed("the office did not start within " + secondsText(settings_.startLimit) +
                            " s");
}

void OfficeEngine::convertCold(Slot& slot, const std::string& document, std::string_view target,
                               const std::string& result, const Control& control) {
  prepareSlot(slot);
  std::vector<std::string> argv = {officeProgram(settings_.soffice),
                                   "--headless",
                                   "--norestore",
                                   "--nolockcheck",
                                   "-env:UserInstallation=file://" + slot.profile(),
                                   std::string("-env:") + pipeFolderSetting,
                                   "--convert-to",
                                   convertToArgument(target),
                                   "--outdir",
                                   slot.outbox()};
  if (const auto filter = importFilter(document)) argv.push_back("--infilter=" + *filter);
  argv.push_back(document);
  EngineProcess::Options options;
  options.cancel = control.cancel;
  options.limits.addressSpaceBytes = settings_.addressSpaceBytes;
  options.limits.wallClock = settings_.startLimit + settings_.timeLimit;
  options.environment = {"HOME=" + slot.home(), "TMPDIR=" + slot.home(), pipeFolderSetting};
  options.workingDirectory = slot.home();
  auto outcome = EngineProcess::run(argv, options);
  // 81: the office made a new profile and asks to be started again.
  if (outcome.end == EngineProcess::End::exited && outcome.code == 81) {
    outcome = EngineProcess::run(argv, options);
  }
  if (outcome.end == EngineProcess::End::cancelled) throw OfficeError::cancelled();
  if (outcome.end == EngineProcess::End::timedOut) {
    throw OfficeError::timedOut(secondsText(settings_.timeLimit));
  }
  std::string made;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(slot.outbox(), error)) {
    if (entry.is_regular_file(error) && !entry.is_symlink(error)) made = entry.path().string();
  }
  if (made.empty()) {
    if (!outcome.succeeded()) throw OfficeError::failed(outcome.describe());
    throw OfficeError::unreadable();
  }
  if (::rename(made.c_str(), result.c_str()) != 0) {
    throw OfficeError::failed("cannot take the result from " + made);
  }
}

void OfficeEngine::combineToPDF(const std::vector<std::string>& sources, const std::string& output,
                                const Control& control) {
  if (!settings_.qpdf) throw OfficeError::failed("qpdf is not installed");
  // Beside the output, so that the joined file is renamed, never copied, into place.
  const EngineFiles::ScratchFolder scratch(parentOf(output), ".corvalin-office-",
                                           OfficeError::failed);
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (isPDF(sources[i])) {
      parts.push_back(sources[i]);
      continue;
    }
    const std::string part = scratch.path() + "/part-" + std::to_string(i + 1) + ".pdf";
    convert(sources[i], "pdf", part, control);
    parts.push_back(part);
  }
  EngineFiles::RemoveUnlessKept guard(output);
  std::vector<std::string> argv = {*settings_.qpdf, "--empty", "--pages"};
  argv.insert(argv.end(), parts.begin(), parts.end());
  argv.insert(argv.end(), {"--", output});
  EngineProcess::Options options;
  options.cancel = control.cancel;
  options.limits.wallClock = settings_.timeLimit;
  options.limits.addressSpaceBytes = settings_.addressSpaceBytes;
  const auto outcome = EngineProcess::run(argv, options);
  if (outcome.end == EngineProcess::End::cancelled) throw OfficeError::cancelled();
  if (outcome.end == EngineProcess::End::timedOut) {
    throw OfficeError::timedOut(secondsText(settings_.timeLimit));
  }
  // qpdf exits with 3 when it finished with warnings; the output is complete then.
  if (outcome.end != EngineProcess::End::exited || (outcome.code != 0 && outcome.code != 3)) {
    throw OfficeError::failed("qpdf " + outcome.describe() + ": " + lastLine(outcome.stderrTail));
  }
  guard.keep();
}

}  // namespace CorvalinApp
