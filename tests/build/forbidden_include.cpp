// Must not compile: restoration does not depend on the workspace, so its headers are out of reach.
#include "workspace/workspace.h"
