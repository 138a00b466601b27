// SPDX-License-Identifier: GPL-3.0-or-later
// Notifier: the desktop notifications of the converter, through GNotification (which reaches
// the desktop's notification server: GNOME Shell, or any org.freedesktop.Notifications server).
//
// When a job that is not quiet ends, one notification says what was made or what failed: a
// failed or refused item names its file and the cause, a converted item with a note from its
// converter (Workspace::note: "Transcribed as US English speech") names its file and the note. It has a "Show in Files" button (the file
// manager's org.freedesktop.FileManager1.ShowItems with the outputs) and an "Undo" button that
// moves the job's outputs to the Trash (GIO), only those outputs that this converter made and
// that are still where it put them. A job that runs longer than progressDelay seconds shows its
// progress in a notification of the same id, updated in place, replaced by the final one.
//
// The buttons are the application's actions "app.show-in-files" and "app.undo", each with the
// job's id as target; install() adds them to the GApplication.
//
// Thread safety: jobEnded() and jobProgress() may be called from any thread; they hand their work
// to the main context. Everything else runs on the main thread.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "CorvalinApp/Jobs/JobEngine.h"

namespace CorvalinApp {

class Notifier {
 public:
  static constexpr double progressDelay = 3.0;

  // The title and body of the notification for an ended job (also what tests compare).
  struct Text {
    std::string title;
    std::string body;
  };
  [[nodiscard]] static Text describe(const JobResult& result);
  [[nodiscard]] static Text describeProgress(const JobStatus& status);

  // `undo` moves outputs to the Trash, those that this converter made (the engine's undo).
  using Undo = std::function<void(const std::vector<std::string>& outputs)>;
  Notifier(GApplication* app, Undo undo);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Adds the actions app.show-in-files and app.undo to the application.
  void install();

  void jobEnded(const JobResult& result);
  void jobProgress(const JobStatus& status);

  // The buttons' work, by job id (public for the actions and for tests).
  void showInFiles(const std::string& jobId);
  void undo(const std::string& jobId);

 private:
  void sendEnded(const JobResult& result);
  void sendProgress(const JobStatus& status);

  GApplication* app_;
  Undo undo_;
  std::mutex mutex_;
  std::map<std::string, std::vector<std::string>> outputs_;  // by job id, for the buttons
  std::map<std::string, double> shownProgress_;              // jobs whose progress is shown
};

}  // namespace CorvalinApp
