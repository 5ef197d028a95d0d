// The real shell with recording UI entries (see recording_ui.hpp), for the
// process tests and the start-up figures.
#include "quilvo/app.hpp"

int main() { quilvo::run_app(); }
