import { Component, type ErrorInfo, type ReactNode } from "react";
import { describeError } from "./fatal";
import { APP_VERSION } from "./version";

type State = { error: unknown };

export class ErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { error: null };

  static getDerivedStateFromError(error: unknown): State {
    return { error: error ?? new Error("erro") };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error("ErrorBoundary capturou:", error, info.componentStack);
  }

  render() {
    const { error } = this.state;
    if (!error) return this.props.children;
    const e = error instanceof Error ? error : new Error(String(error));
    return (
      <div className="center-screen">
        <div className="danger-title">O Quorvane encontrou um erro na interface</div>
        <div className="small dim">v{APP_VERSION}</div>
        <pre className="error-stack">{describeError(e)}</pre>
        <button className="btn" onClick={() => window.location.reload()}>
          Recarregar
        </button>
      </div>
    );
  }
}
