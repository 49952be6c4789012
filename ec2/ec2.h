// The EC2 client: handle, actions, records and answer decoding.
#pragma once

#include "ec2/client.h"
#include "ec2/types.h"
#include "ec2/xml.h"
