/*
 * Hands the whole run, from start to exit, to quilvo::run_app.
 */
#include "quilvo/app.hpp"

int main() { quilvo::run_app(); }
