// The one table through which the frame reaches the surfaces: each is a lazy
// import, so every surface is its own chunk and the first paint carries none.
import { lazy } from "react";
import { provideSignInScreen } from "../../sdk/kit/surface-gate";

export const SignInScreen = lazy(() => import("../sign-in").then((m) => ({ default: m.SignInScreen })));
export const StepUpDialog = lazy(() => import("../sign-in/step-up-dialog").then((m) => ({ default: m.StepUpDialog })));

provideSignInScreen(SignInScreen);
