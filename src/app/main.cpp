// Process entry of the phone application.
#include "app/entry.h"
#include "app/run_phone.h"

int main(int argc, char** argv) { return EntryMain(argc, argv, RunPhone); }
