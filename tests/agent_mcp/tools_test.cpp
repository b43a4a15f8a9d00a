#include "agent_fixture.h"
