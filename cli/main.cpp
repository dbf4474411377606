// The zelsms executable: makes the process safe to hold a password, runs the command line
// and makes sure what it printed was delivered.
#include "Program.h"
#include "StartUp.h"

int main(int argc, char** argv) {
  zelsms::cli::HardenProcess();
  return zelsms::cli::FinishOutput(zelsms::cli::RunProgram(argc, argv));
}
