// What Beauty needs, in a chunk of its own: the path tracer and its
// denoiser are large and only fetched when Beauty is first turned on.
export { WebGLPathTracer } from "three-gpu-pathtracer";
export { attachDenoiser } from "./denoise";
