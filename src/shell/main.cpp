// The desktop program.
#include "shell/vellomir_app.h"

int main(int argc, char** argv) {
  vellomir::CVellomirApp app(argc, argv);
  int exit_code = 0;
  // InitInstance can end start-up before the event loop, returning the code it set.
  if (!app.InitInstance(&exit_code)) return exit_code;
  return app.exec();
}
