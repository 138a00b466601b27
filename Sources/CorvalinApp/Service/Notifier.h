// SPDX-License-Identifier: GPL-3.0-or-later
// Notifier: the desktop notifications of the converter, through GNotification (which reaches
// the desktop's notification server: GNOME Shell, or any org.freedesktop.Notifications server).
//
// When a job that is not quiet ends, one notification says what was made or what failed: a
// failed or refused item names its file and the cause, a converted item with a note from its
// converter (Workspace::note: "Transcribed as US English speech") names its file and the note. It
// has a "Show in Files" button (the file manager's org.freedesktop.FileManager1.ShowItems with the
// outputs), an "Open" button when there is one output (its default application), and an "Undo"
// button that moves the job's outputs to the Trash (GIO), only those outputs that this converter
// made and that are still where it put them. Jobs that make nothing to speak of send nothing: a
// palette request (the window it opens waits for a pick; the pick is a job of its own), an undo
// (its notification is withdrawn instead), a job with no outputs and no problem.
//
// A job that runs longer than progressDelay seconds shows its progress in a notification of the
// same id, updated in place at most every progressInterval seconds, with a "Show Details" button
// (the application's action "app.show-details", when the application has it), and replaced by the
// final one. Progress comes from the engine as it reports it and from the service's own clock
// (jobProgress() called while the job runs), so an engine that says nothing until it ends still
// shows that it started.
//
// Every notification carries the application's icon; its name is the application name
// (g_set_application_name). A gate (setGate) is asked before each: the `notify` setting.
//
// The buttons are the application's actions "app.show-in-files", "app.open" and "app.undo", each
// with the job's id as target; install() adds them to the GApplication.
//
// Thread safety: jobEnded(), jobProgress() and jobsInterrupted() may be called from any thread;
// they hand their work to the main context. Everything else runs on the main thread.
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
  static constexpr double progressInterval = 3.0;

  // The title and body of the notification for an ended job (also what tests compare).
  struct Text {
    std::string title;
    std::string body;
  };
  [[nodiscard]] static Text describe(const JobResult& result);
  [[nodiscard]] static Text describeProgress(const JobStatus& status);
  // What is said of jobs that a converter which ended mid-job left unfinished: each job's sources.
  [[nodiscard]] static Text describeInterrupted(const std::vector<std::vector<std::string>>& sources);
  // Whether an ended job gets a notification at all (see above).
  [[nodiscard]] static bool speaksFor(const JobResult& result);

  // `undo` moves outputs to the Trash, those that this converter made (the engine's undo).
  using Undo = std::function<void(const std::vector<std::string>& outputs)>;
  Notifier(GApplication* app, Undo undo);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Adds the actions app.show-in-files, app.open and app.undo to the application.
  void install();

  // Asked before each notification is sent; false sends nothing (the `notify` setting).
  void setGate(std::function<bool()> gate);

  void jobEnded(const JobResult& result);
  void jobProgress(const JobStatus& status);
  void jobsInterrupted(const std::vector<std::vector<std::string>>& sources);

  // The buttons' work, by job id (public for the actions and for tests).
  void showInFiles(const std::string& jobId);
  void open(const std::string& jobId);
  void undo(const std::string& jobId);

 private:
  void sendEnded(const JobResult& result);
  void sendProgress(const JobStatus& status);

  bool allowed();
  void send(const std::string& id, GNotification* notification);

  struct Shown {
    gint64 at = 0;        // when it was last sent (monotonic microseconds)
    double progress = 0;  // what it said
  };

  GApplication* app_;
  Undo undo_;
  std::mutex mutex_;
  std::function<bool()> gate_;
  std::map<std::string, std::vector<std::string>> outputs_;  // by job id, for the buttons
  std::map<std::string, Shown> shownProgress_;               // jobs whose progress is shown
};

}  // namespace CorvalinApp
