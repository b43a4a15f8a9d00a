// The appearance service beside the frame is the shell's appearance store,
// which surfaces may import too.
export { startAppearance, currentScale } from "../../shell/appearance-store";
