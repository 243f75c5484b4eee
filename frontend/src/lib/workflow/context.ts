// What the canvas's edge components read from the editor around them.
export const REPEAT_ISSUES = Symbol('workflow-repeat-issues');

export interface RepeatIssueView {
  of(edgeId: string): string[];
}

// The data type a palette item carries while it is dragged onto the canvas.
export const STEP_DRAG_TYPE = 'application/x-corvane-step';

// The steps a run of the open experience is executing now (the running view).
export const RUNNING_STEPS = Symbol('workflow-running-steps');

export interface RunningStepsView {
  has(stepId: string): boolean;
  // A prop step whose plug has confirmed that it is on.
  powered(stepId: string): boolean;
}
