// Catches a render failure in one subtree and shows a line in its place,
// so the rest of the page keeps working. A new reset key clears it.
import { Component, type ErrorInfo, type ReactNode } from "react";

export interface ErrorBoundaryProps {
  label?: string;
  fallback?: ReactNode;
  resetKey?: unknown;
  children?: ReactNode;
  // Who hears about a caught error (the error reporter, once it exists).
  onReport?: (report: { stage: "render"; label?: string; message: string; stack: string }) => void;
}

export interface BoundaryReport {
  stage: "render";
  label?: string;
  message: string;
  stack: string;
  error: Error;
}

// Who hears about every caught error: the page's error reporter.
let boundaryReporter: ((r: BoundaryReport) => void) | null = null;
export function setBoundaryReporter(r: (r: BoundaryReport) => void) {
  boundaryReporter = r;
}

interface State {
  error: Error | null;
  resetKey: unknown;
}

export function boundaryLine(label: string | undefined, error: unknown): string {
  const message = error instanceof Error ? error.message : String(error);
  return `Something went wrong${label ? ` in ${label}` : ""}. ${message}`;
}

export class ErrorBoundary extends Component<ErrorBoundaryProps, State> {
  state: State = { error: null, resetKey: this.props.resetKey };

  static getDerivedStateFromError(error: unknown): Partial<State> {
    return { error: error instanceof Error ? error : new Error(String(error)) };
  }

  static getDerivedStateFromProps(props: ErrorBoundaryProps, state: State): Partial<State> | null {
    if (!Object.is(props.resetKey, state.resetKey)) return { error: null, resetKey: props.resetKey };
    return null;
  }

  componentDidCatch(error: Error, info: ErrorInfo) {
    const label = this.props.label;
    console.error(`[ErrorBoundary ${label ?? ""}]`, error);
    const r: BoundaryReport = {
      stage: "render",
      label,
      message: label ? `[${label}] ${error.message}` : error.message,
      stack: `${error.stack ?? ""}\n--- component stack ---\n${info.componentStack ?? ""}`,
      error,
    };
    this.props.onReport?.(r);
    boundaryReporter?.(r);
  }

  render() {
    if (!this.state.error) return this.props.children;
    if (this.props.fallback !== undefined) return this.props.fallback;
    return (
      <div className="error-boundary" role="alert">
        {boundaryLine(this.props.label, this.state.error)}
      </div>
    );
  }
}
