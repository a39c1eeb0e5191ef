// Base exception of communication components built on the connection framework.
#pragma once

#include "framework/Connect.h"

class EComError : public EConnectError {
public:
    using EConnectError::EConnectError;
};
