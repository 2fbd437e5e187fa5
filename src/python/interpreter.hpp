// Whether native threads may still enter the interpreter.
#pragma once

namespace tryx::python {

// False once the interpreter has begun finalising; native threads must not take the interpreter lock then.
bool interpreter_alive() noexcept;

}  // namespace tryx::python
