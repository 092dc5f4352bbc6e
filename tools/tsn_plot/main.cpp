// tsn_plot: density picture of stored waveforms (see plot_app.h).
#include <iostream>

#include "platform/terminal.h"
#include "plot_app.h"

int main(int argc, char** argv) {
    return tsn::plot::plot_main(argc, argv, std::cout, std::cerr,
                                tsn::platform::is_terminal(tsn::platform::STDERR_FD));
}
