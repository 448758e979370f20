// The executable's entry.
#include "tarn/allocator.hpp"
#include "tarn/app/run.hpp"

// The allocator is tuned before the application starts; run's result becomes the exit status.
int main(int argc, char** argv) {
  tarn::tune_allocator();
  return tarn::app::run(argc, argv);
}
