// tarnwick: the export dialog.
#include <QApplication>

#include "app/tarnwickapp.h"

int main(int argc, char** argv) {
  CTarnwickApp theApp(argc, argv);
  return theApp.InitInstance() ? QApplication::exec() : 0;
}
