// The executable's entry.
#include "tarn/app/run.hpp"

int main(int argc, char** argv) { return tarn::app::run(argc, argv); }
