# Compiler and linker flags of the sanitizer build (make sanitize), passed to
# R CMD INSTALL through R_MAKEVARS_USER, so that no Makevars of the user's is
# read or changed. AddressSanitizer and UndefinedBehaviorSanitizer instrument
# the package's own code (and the Rcpp and Armadillo headers compiled into
# it); R itself is not instrumented and loads the runtime by LD_PRELOAD.
SAN_FLAGS = -fsanitize=address,undefined -fno-omit-frame-pointer

CFLAGS = -g -O1 $(SAN_FLAGS)
CXXFLAGS = -g -O1 $(SAN_FLAGS)
CXX11FLAGS = -g -O1 $(SAN_FLAGS)
CXX14FLAGS = -g -O1 $(SAN_FLAGS)
CXX17FLAGS = -g -O1 $(SAN_FLAGS)
LDFLAGS = $(SAN_FLAGS)
