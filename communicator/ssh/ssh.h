// The SSH communicator and the two ways to log in (password, RSA key ring).
#pragma once

#include "communicator/ssh/comm.h"
#include "communicator/ssh/keys.h"
