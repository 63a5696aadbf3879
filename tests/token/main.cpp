#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "logging/logging.h"
#include "logging/standard_logger.h"

int main(int argc, char** argv) {
    // The logger picks its layout from fd 2 once; a non-terminal there gives the
    // plain key=value lines that the tests look for, wherever the run's output goes.
    const int saved = dup(2);
    const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(devNull, 2);
    murla::logging::setUp();
    dup2(saved, 2);
    close(devNull);
    close(saved);

    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
