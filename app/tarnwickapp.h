// The application object: owns Qt's application object and runs the export
// dialog modally; the process ends when the dialog closes.
#pragma once

#include <memory>

class QApplication;

class CTarnwickApp {
 public:
  CTarnwickApp(int& argc, char** argv);
  ~CTarnwickApp();
  CTarnwickApp(const CTarnwickApp&) = delete;
  CTarnwickApp& operator=(const CTarnwickApp&) = delete;

  // Runs the dialog until it closes; false, so no event loop follows.
  bool InitInstance();

 private:
  std::unique_ptr<QApplication> app_;
};
